#include "RoreDed/ErrorTracking/RoreDedDebugUtils.h"

#include "RoreDed/Runtime/RoreDedLog.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace RoreDedDebugUtils {

bool isDebuggerAttached()
{
    std::ifstream status("/proc/self/status");
    if (!status) {
        roreDedLog("Failed to check for debugger. Reading /proc/self/status failed with error code: "
                   + std::to_string(errno));
        return false;
    }
    constexpr std::string_view tracerField = "TracerPid:";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(tracerField))
            return std::strtol(line.c_str() + tracerField.size(), nullptr, 10) != 0;
    roreDedLog("Failed to check for debugger. /proc/self/status has no TracerPid");
    return false;
}

} // namespace RoreDedDebugUtils

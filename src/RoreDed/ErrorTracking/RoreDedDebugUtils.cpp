/*
 * Looks for a tracer by reading this process's status from procfs and scanning it line by line for
 * the tracer's process id. A failed read and a missing field are logged and both answer false.
 */
#include "RoreDed/ErrorTracking/RoreDedDebugUtils.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/BoundedFileReader.h"

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>

namespace {

// A process's status takes a few KiB.
constexpr size_t maximumStatusBytes = 64 << 10;

} // namespace

namespace RoreDedDebugUtils {

bool isDebuggerAttached()
{
    auto text = readBoundedFile<std::string>(AT_FDCWD, "/proc/self/status", maximumStatusBytes);
    if (!text) {
        roreDedLog("Failed to check for debugger. Reading /proc/self/status failed with error code: "
                   + std::to_string(text.error().value()));
        return false;
    }
    std::istringstream status(text.value());
    constexpr std::string_view tracerField = "TracerPid:";
    // The first matching line decides. strtol skips the white space after the colon, so
    // "TracerPid:" followed by a tab and 0 gives false, and 1234 gives true.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(tracerField))
            return std::strtol(line.c_str() + tracerField.size(), nullptr, 10) != 0;
    roreDedLog("Failed to check for debugger. /proc/self/status has no TracerPid");
    return false;
}

} // namespace RoreDedDebugUtils

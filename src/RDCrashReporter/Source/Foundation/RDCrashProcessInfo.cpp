/*
 * Builds a snapshot of a process from its stat and status files under /proc. The stat line gives
 * the name, parent and start time, and status tells whether a tracer is attached. The start time
 * is counted from boot, so it is added to the boot time the kernel reports for the whole system.
 */
#include "RDCrashReporter/Source/Foundation/RDCrashProcessInfo.h"

#include "RDCrashReporter/Source/Async/RDCrashSysctl.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of zero.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream stream(path);
    if (!stream) {
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

// The boot time in seconds since 1970, from the "btime" line of /proc/stat.
std::uint64_t bootTime() {
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "btime") {
            std::uint64_t value = 0;
            stat >> value;
            return value;
        }
    }
    return 0;
}

} // namespace

std::optional<RDCrashProcessInfo> RDCrashProcessInfo::currentProcessInfo() {
    return initWithProcessID(getpid());
}

std::optional<RDCrashProcessInfo> RDCrashProcessInfo::initWithProcessID(pid_t processID) {
    const std::string directory = "/proc/" + std::to_string(processID);
    const auto stat = readFile(directory + "/stat");
    const auto status = readFile(directory + "/status");
    if (!stat || !status) {
        return std::nullopt;
    }
    RDCrashProcessInfo info;
    info.m_processID = processID;
    // The name sits between the first "(" and the last ")", and may itself hold either.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    // With "7 (a) b) S 1" the brackets are at 2 and 7, so 7 - 2 - 1 = 4 bytes give "a) b".
    std::string name = stat->substr(open + 1, close - open - 1);
    name.resize(rdcrash_sysctl_valid_utf8_bytes_max(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    if (!name.empty()) {
        info.m_processName = name;
    }
    // After the name: state, parent id, then 17 more fields before the start time in clock ticks since boot.
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    std::uint64_t ignored = 0;
    std::uint64_t startTicks = 0;
    fields >> state >> info.m_parentProcessID;
    for (int field = 0; field < 17; ++field) {
        fields >> ignored;
    }
    fields >> startTicks;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    // Whole seconds only: 12345 ticks at 100 per second add 123.
    info.m_startTime = bootTime() + (ticksPerSecond > 0 ? startTicks / static_cast<std::uint64_t>(ticksPerSecond) : 0);

    const auto tracer = status->find("TracerPid:");
    // The label is 10 characters long, and stol skips the tab after it; id 0 means no tracer.
    info.m_traced = tracer != std::string::npos && std::stol(status->substr(tracer + 10)) != 0;
    return info;
}

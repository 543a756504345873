#pragma once
// Facts about one process, read from /proc when made. Never used while crashing.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

class RDCrashProcessInfo {
public:
    static std::optional<RDCrashProcessInfo> currentProcessInfo();
    // None when the kernel has no process with that id.
    static std::optional<RDCrashProcessInfo> initWithProcessID(pid_t processID);

    pid_t processID() const { return m_processID; }
    // The kernel's short command name (at most 15 bytes), cut to valid UTF-8; none when that leaves nothing.
    const std::optional<std::string>& processName() const { return m_processName; }
    pid_t parentProcessID() const { return m_parentProcessID; }
    // Seconds since 1970.
    std::uint64_t startTime() const { return m_startTime; }
    bool isTraced() const { return m_traced; }

private:
    pid_t m_processID = 0;
    std::optional<std::string> m_processName;
    pid_t m_parentProcessID = 0;
    std::uint64_t m_startTime = 0;
    bool m_traced = false;
};

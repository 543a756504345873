/*
 * Reads the kernel release text through sysctl and parses it into three numbers, from left to
 * right.
 */
#include "RDCrashReporter/Source/Foundation/RDCrashHostInfo.h"

#include "RDCrashReporter/Source/Async/RDCrashSysctl.h"
#include "RDCrashReporter/Source/Foundation/RDCrashLog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads one decimal number at `cursor`; false when no digit is there.
bool scanNumber(const char*& cursor, std::uint64_t& result) {
    // This check is needed because strtoull itself would accept leading spaces and a sign.
    if (*cursor < '0' || *cursor > '9') {
        return false;
    }
    char* end = nullptr;
    result = std::strtoull(cursor, &end, 10);
    cursor = end;
    return true;
}

bool scanDot(const char*& cursor) {
    if (*cursor != '.') {
        return false;
    }
    cursor++;
    return true;
}

} // namespace

RDCrashHostInfo::RDCrashHostInfo(const char* release) {
    const char* cursor = release;
    // Parsing stops at the first part that fails: "23.1" stores 23 and 1, leaves the revision at 0
    // and is logged. Text after the third number is ignored.
    const bool complete = scanNumber(cursor, m_darwinVersion.major) && scanDot(cursor)
                          && scanNumber(cursor, m_darwinVersion.minor) && scanDot(cursor)
                          && scanNumber(cursor, m_darwinVersion.revision);
    if (!complete) {
        rdcrash_log("Unexpected kern.osrelease string format: %s", release);
    }
}

std::shared_ptr<RDCrashHostInfo> RDCrashHostInfo::currentHostInfo() {
    char* release = rdcrash_sysctl_string("kern.osrelease");
    if (release == nullptr) {
        // Saved first, because the calls that follow may change errno.
        const int error = errno;
        rdcrash_log("Failed to fetch kern.osrelease value %d: %s", error, std::strerror(error));
        return nullptr;
    }
    auto info = std::make_shared<RDCrashHostInfo>(release);
    // The constructor has only parsed the text and keeps no pointer to it, so it can be freed
    // here.
    std::free(release);
    return info;
}

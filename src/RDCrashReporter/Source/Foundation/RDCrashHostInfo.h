#pragma once

#include <cstdint>
#include <memory>

// The three numbers of the running kernel's release.
struct RDCrashHostInfoVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t revision = 0;
};

// Facts about the host, read once when made. Never used while crashing.
class RDCrashHostInfo {
public:
    // None when the kernel release cannot be read.
    static std::shared_ptr<RDCrashHostInfo> currentHostInfo();
    // Parses a release text "major.minor.revision"; a text that stops early keeps what was parsed and is logged.
    explicit RDCrashHostInfo(const char* release);

    const RDCrashHostInfoVersion& darwinVersion() const { return m_darwinVersion; }

private:
    RDCrashHostInfoVersion m_darwinVersion;
};

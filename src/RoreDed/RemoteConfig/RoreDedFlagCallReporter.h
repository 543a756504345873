#pragma once

#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What "$feature_flag_called" reports and when: each flag value once per key until the client resets, so a flag
// read in a loop costs one event. Safe from any thread; two threads reading the same new value make one report.
class RoreDedFlagCallReporter {
public:
    struct Report {
        RoreDedProperties properties;
        // The only properties the sent event may keep, when the service asked for reduced events.
        std::optional<std::set<std::string>> propertyAllowlist;
    };

    // The report of the value, or nothing when it was already reported for that key. The value is recorded
    // before the event exists, so a report the capture road then drops is not made again.
    std::optional<Report> reportOnce(RoreDedRemoteConfig& remoteConfig, const std::string& flagKey,
                                     const std::optional<RoreDedValue>& flagValue);
    // Every value is reported again after this.
    void reset();

    static Report makeReport(RoreDedRemoteConfig& remoteConfig, const std::string& flagKey,
                             const std::optional<RoreDedValue>& flagValue);
    static const std::set<std::string>& minimalFeatureFlagCalledProperties();

private:
    roreded::GatedMutex m_flagCallReportedLock;
    std::map<std::string, std::vector<std::optional<RoreDedValue>>> m_flagCallReported;
};

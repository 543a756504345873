#pragma once

#include "RoreDed/BeforeSendChain.h"
#include "RoreDed/Logs/RoreDedLogRecord.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The structured logs' options, part of every client configuration. The queue limits, the rate cap and the
// service identity are read once, when the client is set up; the before-send chain at every capture, so it may
// be replaced any time. Like the rest of the configuration, the plain fields carry no lock.
class RoreDedLogsConfig {
public:
    using Transform = BeforeSendChain<RoreDedLogRecord>::Transform;

    RoreDedLogsConfig();
    RoreDedLogsConfig(const RoreDedLogsConfig&) = delete;
    RoreDedLogsConfig& operator=(const RoreDedLogsConfig&) = delete;

    // Replaces the whole chain; see BeforeSendChain::set.
    void setBeforeSend(std::vector<Transform> transforms);
    template<typename... Transforms>
    void setBeforeSend(Transforms... transforms)
    {
        setBeforeSend(std::vector<Transform>{std::move(transforms)...});
    }
    // The record to store, possibly another object than the one given; null when a transform dropped it or left
    // its body blank.
    std::shared_ptr<RoreDedLogRecord> runBeforeSend(std::shared_ptr<RoreDedLogRecord> record) const;

    double flushIntervalSeconds = 30.0;
    int64_t maxBufferSize = 1000;
    int64_t flushAt = 20;
    int64_t maxBatchSize = 50;
    // The application's identifier (or the client's fallback) and version, as the application info holds them
    // when the configuration is made.
    std::string serviceName;
    std::string serviceVersion;
    std::optional<std::string> environment;
    // Further resource attributes; the client's own keys replace same-named entries.
    RoreDedProperties resourceAttributes;
    int64_t rateCapMaxLogs = 500;        // 0 or less: no cap
    double rateCapWindowSeconds = 10.0;  // negative counts as 0

private:
    BeforeSendChain<RoreDedLogRecord> m_beforeSend{"beforeSend", "log record"};
};

#pragma once

#include "RoreDed/Logs/RoreDedLogRecord.h"
#include "RoreDed/Queue/RoreDedLogsEndpoint.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Runtime/Clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RoreDedSessionManager;
class RoreDedStorageManager;

using RoreDedLogsQueue = RoreDedQueue<RoreDedLogRecordPointer>;

// Where a captured log finds the client's state. Each source is read under its owner's lock, one after another.
struct RoreDedLogContextSources {
    std::shared_ptr<RoreDedStorageManager> identity; // the distinct id
    std::shared_ptr<RoreDedSessionManager> sessions; // the session id (read only) and the application state
    std::function<std::optional<std::string>()> lastScreenName;          // none when empty
    std::function<std::optional<RoreDedProperties>()> cachedFeatureFlags; // none when empty
    std::function<bool()> isOptedOut;                                     // never opted out when empty
};

// The road of one structured log line from the caller to the logs queue, on the caller's thread: the opt-out
// and empty-message checks, the record filled from the client's state, the trace fields checked, the logs
// before-send chain, and the queue's file. The client makes one at set-up and drops it at close; its log
// operations and its logger forward here once they have checked that the client is set up.
class RoreDedLogCapture {
public:
    RoreDedLogCapture(std::shared_ptr<RoreDedConfig> config, RoreDedLogContextSources sources,
                      std::shared_ptr<RoreDedLogsQueue> queue,
                      std::shared_ptr<roreded::Clock> clock = roreded::Clock::system());

    // True when the record was handed to the queue and stored there.
    bool capture(const std::string& body, RoreDedLogSeverity level = RoreDedLogSeverity::info,
                 std::optional<RoreDedProperties> attributes = std::nullopt,
                 std::optional<std::string> traceId = std::nullopt, std::optional<std::string> spanId = std::nullopt,
                 std::optional<int64_t> traceFlags = std::nullopt);

    const std::shared_ptr<RoreDedLogsQueue>& queue() const { return m_queue; }

private:
    std::vector<std::string> activeFeatureFlagKeys() const;

    const std::shared_ptr<RoreDedConfig> m_config;
    const RoreDedLogContextSources m_sources;
    const std::shared_ptr<RoreDedLogsQueue> m_queue;
    const std::shared_ptr<roreded::Clock> m_clock;
};

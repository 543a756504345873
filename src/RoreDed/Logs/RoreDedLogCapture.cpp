/*
 * Builds one log record from the caller's text and the client's current state, then hands it to
 * the queue. The checks that need no context come first, so a refused call reads no identity,
 * session or flags. Sources may be unset and then leave their field empty, but the configuration
 * and clock are used untested and must be set. The result is true only when the queue accepts the
 * record.
 */
#include "RoreDed/Logs/RoreDedLogCapture.h"

#include "RoreDed/Logs/RoreDedTraceContext.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Utils/RoreDedDates.h"
#include "RoreDed/Utils/RoreDedText.h"

RoreDedLogCapture::RoreDedLogCapture(std::shared_ptr<RoreDedConfig> config, RoreDedLogContextSources sources,
                                     std::shared_ptr<RoreDedLogsQueue> queue, std::shared_ptr<roreded::Clock> clock)
    : m_config(std::move(config))
    , m_sources(std::move(sources))
    , m_queue(std::move(queue))
    , m_clock(std::move(clock))
{
}

bool RoreDedLogCapture::capture(const std::string& body, RoreDedLogSeverity level,
                                std::optional<RoreDedProperties> attributes, std::optional<std::string> traceId,
                                std::optional<std::string> spanId, std::optional<int64_t> traceFlags)
{
    if (m_sources.isOptedOut && m_sources.isOptedOut())
        return false;
    if (trimmingWhitespaceAndNewlines(body).empty()) {
        roreDedLog("captureLog: empty body, dropping");
        return false;
    }
    if (!m_queue)
        return false;

    std::optional<std::string> distinctId;
    // An empty identifier is treated as none, so the record carries no blank identity.
    if (m_sources.identity)
        if (std::string id = m_sources.identity->getDistinctId(); !id.empty())
            distinctId = std::move(id);
    std::optional<std::string> sessionId;
    // Without a session source the record says "foreground".
    bool inBackground = false;
    if (m_sources.sessions) {
        sessionId = m_sources.sessions->getSessionId(m_clock->now(), true);
        inBackground = m_sources.sessions->isAppInBackgroundSnapshot();
    }
    std::optional<std::string> screenName = m_sources.lastScreenName ? m_sources.lastScreenName() : std::nullopt;
    std::vector<std::string> flagKeys = activeFeatureFlagKeys();
    // Read once and passed for both time fields, so they are equal to the nanosecond.
    std::string now = nanosNow(*m_clock);

    auto record = std::make_shared<RoreDedLogRecord>(
        body, level, std::move(attributes).value_or(RoreDedProperties{}), std::move(traceId), std::move(spanId),
        traceFlags, now, now, std::move(distinctId), std::move(sessionId), std::move(screenName),
        inBackground ? "background" : "foreground", std::move(flagKeys));
    // A hook may change the record or drop it by returning null; what follows must use the
    // returned record, not the one built above.
    record = m_config->logs.runBeforeSend(std::move(record));
    if (!record)
        return false;
    // Checked after the hooks too, so that no hook can store a record the service would refuse with its batch.
    dropInvalidTraceContext(*record);
    return m_queue->add(record);
}

std::vector<std::string> RoreDedLogCapture::activeFeatureFlagKeys() const
{
    std::vector<std::string> keys;
    if (!m_sources.cachedFeatureFlags)
        return keys;
    std::optional<RoreDedProperties> flags = m_sources.cachedFeatureFlags();
    if (!flags)
        return keys;
    // The map iterates its keys in ascending order.
    for (const auto& [key, value] : *flags) {
        const bool* enabled = value.getIf<bool>();
        // Only a boolean false leaves a flag out; a value of another type counts as active. So {a:
        // true, b: false, c: "blue"} gives a and c.
        if (!enabled || *enabled)
            keys.push_back(key);
    }
    return keys;
}

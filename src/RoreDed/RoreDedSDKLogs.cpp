// Structured logs: the client's log operations, its logger and the logs queue they feed.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Logs/RoreDedLogCapture.h"
#include "RoreDed/Logs/RoreDedLogsOTLP.h"
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/RoreDedStorage.h"

// Takes its own reference to the log capture under the set-up lock and uses it after the lock is
// released. Work on a record thus doesn't hold up set-up, and a closeLogs running meanwhile can't
// destroy the object in use.
void RoreDedSDK::captureLog(const std::string& body, RoreDedLogSeverity level,
                            const std::optional<RoreDedProperties>& attributes,
                            const std::optional<std::string>& traceId, const std::optional<std::string>& spanId,
                            std::optional<int64_t> traceFlags)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::shared_ptr<RoreDedLogCapture> capture;
    {
        std::lock_guard guard(m_setupLock);
        if (!m_enabled) {
            roreDedLog(notSetUpMessage);
            return;
        }
        capture = m_logCapture;
    }
    if (capture)
        capture->capture(body, level, attributes, traceId, spanId, traceFlags);
}

// Null before setUpLogs has run and again after closeLogs, so callers must check the result.
std::shared_ptr<RoreDedLogger> RoreDedSDK::logger() const
{
    ForkGate::Pass pass;
    if (!pass)
        return nullptr;
    std::lock_guard guard(m_setupLock);
    return m_logger;
}

// The replacement lasts until setUpLogs or closeLogs next runs, as both overwrite the member.
void RoreDedSDK::setLogger(std::shared_ptr<RoreDedLogger> logger)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::lock_guard guard(m_setupLock);
    m_logger = std::move(logger);
}

// Builds the queue first because the log capture is handed it. m_storage must be set by then,
// since it is dereferenced here.
void RoreDedSDK::setUpLogs(const std::shared_ptr<RoreDedConfig>& config, const std::shared_ptr<const RoreDedApi>& api)
{
    m_logsQueue = RoreDedLogsQueue::make(
        config, *m_storage,
        QueueEndpoints::logs(api, RoreDedLogsOTLP::buildResourceAttributes(config->logs)), m_reachability);
    m_logsQueue->start(config->disableReachabilityForTesting, config->disableQueueTimerForTesting);

    // The client owns the log capture and the logger. A strong reference back from either would
    // form a cycle, and the client would never be destroyed.
    std::weak_ptr<RoreDedSDK> weak = weak_from_this();
    RoreDedLogContextSources sources;
    sources.identity = m_storageManager;
    sources.sessions = m_sessionManager;
    // Read at the time of the call, so a log gets the screen shown then and not the one at set-up.
    // The name has its own lock, shared with screen().
    sources.lastScreenName = [weak]() -> std::optional<std::string> {
        std::shared_ptr<RoreDedSDK> client = weak.lock();
        if (!client)
            return std::nullopt;
        std::lock_guard guard(client->m_lastScreenLock);
        return client->m_lastScreenName;
    };
    sources.cachedFeatureFlags = [weak]() -> std::optional<RoreDedProperties> {
        std::shared_ptr<RoreDedSDK> client = weak.lock();
        std::shared_ptr<RoreDedFeatureFlags> flags = client ? client->components().featureFlags : nullptr;
        return flags ? flags->remoteConfig()->featureFlagsForEvents() : std::nullopt;
    };
    // A client that is gone counts as opted out.
    sources.isOptedOut = [weak, config] {
        std::shared_ptr<RoreDedSDK> client = weak.lock();
        return !client || client->isOptOutState(*config);
    };
    m_logCapture = std::make_shared<RoreDedLogCapture>(config, std::move(sources), m_logsQueue);
    m_logger = std::make_shared<RoreDedLogger>(weak);
}

// The queue is stopped before it is released because the log capture, or a flushLogs under way,
// may still own it. Dropping this reference alone would not end its work.
void RoreDedSDK::closeLogs()
{
    if (m_logsQueue)
        m_logsQueue->stop();
    m_logsQueue.reset();
    m_logCapture.reset();
    m_logger.reset();
}

// Flushes outside the set-up lock, with a reference of its own, so closeLogs can reset the member
// meanwhile.
void RoreDedSDK::flushLogs()
{
    std::shared_ptr<RoreDedLogsQueue> queue;
    {
        std::lock_guard guard(m_setupLock);
        queue = m_logsQueue;
    }
    if (queue)
        queue->flush();
}

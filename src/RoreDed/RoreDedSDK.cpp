/*
 * Runs the life of a client: set-up builds its parts in order, close takes them down, and opt-in
 * and opt-out switch capturing on and off in between. Each entry point first takes a pass through
 * the fork gate, then the recursive set-up lock, so the order of the two is fixed. Operations such
 * as flush work on a copy of the shared pointers made under that lock, which keeps the parts alive
 * if another thread closes the client. Close empties the client under the lock and only afterwards
 * waits for uploads, through queues it has moved or copied out. Project keys and the network
 * monitor factory are the state shared by every client in the process.
 */
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Context/RoreDedContext.h"
#include "RoreDed/ErrorTracking/RoreDedExceptionStepsBuffer.h"
#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Network/Reachability.h"
#include "RoreDed/Network/RoreDedApi.h"
#include "RoreDed/Push/RoreDedPushSubscriptionHandler.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/Queue/RoreDedReplayQueue.h"
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/NotificationCenter.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/DeferredStorageWrites.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"

#include <chrono>
#include <set>

namespace {

// close() waits this long at most for the answers of the batches in flight: a slow server holds a program's quit
// back no longer.
constexpr std::chrono::seconds longestCloseWait{2};

// The upload queues a close takes from its client, stopped: none starts a batch any more, and the close waits for
// the one each has in flight, so that its answer decides it as during a run and no later client sends it again.
struct StoppedQueues {
    // Any of the three may be null, as when a set-up broke off before it made them.
    std::shared_ptr<RoreDedQueue<RoreDedEventRecord>> events;
    std::shared_ptr<RoreDedReplayQueue> replay;
    std::shared_ptr<RoreDedQueue<std::shared_ptr<RoreDedLogRecord>>> logs;

    void waitForBatchesInFlight() const
    {
        // One deadline covers all three waits, so the limit is for the whole close and not per
        // queue: if the events take 1.5 seconds, the replay and logs queues share the remaining
        // 0.5. The steady clock keeps a change of the system time from stretching or cutting the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + longestCloseWait;
        if (events)
            events->waitForBatchInFlight(deadline);
        if (replay)
            replay->waitForBatchInFlight(deadline);
        if (logs)
            logs->waitForBatchInFlight(deadline);
    }
};

// The project keys that have a set-up client in this process. A key is registered once however many clients share
// it, and closing any of them removes it.
struct ProjectTokens {
    roreded::GatedMutex lock;
    std::set<std::string> tokens;
};

// Built at first use, which C++ makes safe against two threads arriving together, so no
// initialisation order between source files matters.
ProjectTokens& projectTokens()
{
    static ProjectTokens tokens;
    return tokens;
}

struct MonitorFactory {
    std::mutex lock;
    RoreDedSDK::ReachabilityFactory factory;
};

MonitorFactory& monitorFactory()
{
    static MonitorFactory factory;
    return factory;
}

// The factory is copied under the lock and called after it is released: the lock is a plain mutex,
// so a factory that called setReachabilityFactory() while it was held would deadlock.
std::shared_ptr<Reachability> makeNetworkMonitor(std::shared_ptr<roreded::MainLoop> notificationQueue)
{
    RoreDedSDK::ReachabilityFactory factory;
    {
        MonitorFactory& current = monitorFactory();
        roreded::GatedLock guard(current.lock);
        factory = current.factory;
    }
    if (factory)
        return factory(std::move(notificationQueue));
    // A system monitor that cannot be created is no error: the null answer lets set-up go on
    // without one.
    if (auto monitor = Reachability::create(std::move(notificationQueue)))
        return std::move(monitor).value();
    return nullptr;
}

} // namespace

void RoreDedSDK::setReachabilityFactory(ReachabilityFactory factory)
{
    MonitorFactory& current = monitorFactory();
    roreded::GatedLock guard(current.lock);
    // Without the lock the call changes nothing, and the earlier factory stays.
    if (guard)
        current.factory = std::move(factory);
}

RoreDedSDK::RoreDedSDK(std::shared_ptr<RoreDedConfig> config, std::shared_ptr<RoreDedSessionManager> sessionManager)
    : m_config(std::move(config))
    , m_sessionManager(std::move(sessionManager))
{
}

// The session subscription survives a close(), so it has to be dropped here. Everything else in
// this list may already be gone after a close, hence the null check.
RoreDedSDK::~RoreDedSDK()
{
    if (m_reachability)
        m_reachability->stopNotifier();
    m_sessionIdChangedToken.reset();
    uninstallIntegrations();
}

// Held by a shared_ptr although it is never released, because set-up hands weak_from_this() to its
// callbacks; an object outside a shared_ptr would give them an empty pointer and they would do
// nothing.
RoreDedSDK& RoreDedSDK::shared()
{
    // Never destroyed: objects that its integrations reach are destroyed at exit in no order it can follow, so the
    // process-wide client is not torn down then. A host that wants its last events sent calls close() before exiting.
    static const std::shared_ptr<RoreDedSDK>* const instance = new std::shared_ptr<RoreDedSDK>(
        new RoreDedSDK(std::make_shared<RoreDedConfig>(""), RoreDedSessionManager::shared()));
    return **instance;
}

std::shared_ptr<RoreDedSDK> RoreDedSDK::with(std::shared_ptr<RoreDedConfig> config)
{
    std::shared_ptr<RoreDedSDK> instance(new RoreDedSDK(config, std::make_shared<RoreDedSessionManager>()));
    instance->setup(std::move(config));
    return instance;
}

const std::shared_ptr<RoreDedScreenInfo>& RoreDedSDK::screenInfo()
{
    static const std::shared_ptr<RoreDedScreenInfo> info = std::make_shared<RoreDedScreenInfo>();
    return info;
}

std::shared_ptr<RegistrationToken> RoreDedSDK::addObserver(const std::string& name, std::function<void()> observer)
{
    return NotificationCenter::defaultCenter().addObserver(
        name, nullptr, [observer = std::move(observer)](const RoreDedNotification&) { observer(); });
}

RoreDedSDK::Components RoreDedSDK::components() const
{
    // Held in a shared_ptr so that copies of the Components share one pass. It is the first member
    // and so is destroyed last, after the parts it covers.
    auto pass = std::make_shared<const ForkGate::Pass>();
    // A refused pass yields a disabled set whose configuration is still non-null, so callers may
    // read it without a check.
    if (!*pass) {
        Components off;
        off.config = std::make_shared<RoreDedConfig>("");
        return off;
    }
    std::lock_guard guard(m_setupLock);
    // Filled by position: the order must match the declaration of Components.
    return {std::move(pass), m_enabled, m_config,  m_storage,      m_storageManager, m_queue,
            m_replayQueue,   m_context, m_reachability, m_featureFlags};
}

std::optional<RoreDedSDK::Components> RoreDedSDK::setUpComponents() const
{
    Components current = components();
    if (!current.enabled) {
        // A refused pass returns nothing and stays silent; only a client that is really not set up
        // logs the message.
        if (current.pass)
            roreDedLog(notSetUpMessage);
        return std::nullopt;
    }
    return current;
}

std::shared_ptr<RoreDedConfig> RoreDedSDK::config() const
{
    ForkGate::Pass pass;
    if (!pass)
        return std::make_shared<RoreDedConfig>("");
    std::lock_guard guard(m_setupLock);
    return m_config;
}

void RoreDedSDK::setup(std::shared_ptr<RoreDedConfig> config)
{
    ForkGate::Pass pass;
    if (!config || !pass)
        return;
    // The lock is recursive, so a hook that calls back into this client on the same thread during
    // set-up does not deadlock; other threads wait until set-up has ended.
    std::lock_guard guard(m_setupLock);
    // Application code runs during set-up (hooks, factories, subscribers): whatever it throws ends the set-up, and
    // a client that is half built is closed again, so it neither drops captures as "set up" nor holds its key.
    try {
        runSetup(std::move(config));
    } catch (const std::exception& error) {
        abandonSetup(error.what());
    } catch (...) {
        abandonSetup("unknown exception");
    }
}

void RoreDedSDK::abandonSetup(const std::string& reason)
{
    roreDedLog("Setup failed: " + reason + ". RoreDed stays disabled.");
    // Nothing is undone when the failure came before runSetup() enabled the client. The close must
    // not wait for batches here, since setup() still holds the set-up lock and would block every
    // other thread meanwhile.
    if (m_enabled)
        shutDown(false);
}

void RoreDedSDK::runSetup(std::shared_ptr<RoreDedConfig> config)
{
    // Comes first so that the refusals below already follow this configuration's switch. A
    // repeated set-up therefore changes the switch as well, and nothing else.
    setDebugLogEnabled(config->debug);
    if (m_enabled) {
        roreDedLog("Setup called despite already being setup!");
        return;
    }
    if (config->projectToken().empty()) {
        roreDedLog("RoreDed SDK will be disabled because projectToken or apiKey is empty.");
        return;
    }
    {
        ProjectTokens& tokens = projectTokens();
        std::lock_guard tokensGuard(tokens.lock);
        // insert() reports false for a key already present. That is only logged, and the second
        // client is set up all the same.
        if (!tokens.tokens.insert(config->projectToken()).second)
            roreDedLog("Project token: " + config->projectToken() + " already has a RoreDed instance.");
    }

    // Set before the parts exist, so that a throw in any later step makes abandonSetup() take down
    // what has been built. Code called from here on this thread can see an enabled client with
    // parts still null.
    m_enabled = true;
    m_config = config;
    m_storage = std::make_shared<RoreDedStorage>(*config);
    auto api = std::make_shared<const RoreDedApi>(config);
    // A manager made here is also stored in the configuration, so whoever holds the configuration
    // reaches the same one as the client.
    if (!config->storageManager)
        config->storageManager = std::make_shared<RoreDedStorageManager>(*config);
    m_storageManager = config->storageManager;
    m_storageManager->getDeviceId();

    setUpFeatureFlags(config, api);

    if (std::shared_ptr<Reachability> monitor = makeNetworkMonitor(roreded::MainLoop::shared()))
        m_reachability = std::move(monitor);
    m_context = std::make_shared<RoreDedContext>(m_reachability, screenInfo());
    startPushSubscriptions(config, api);

    {
        std::lock_guard optOutGuard(m_optOutLock);
        // A stored choice beats the configured one: with optOut false in the configuration and
        // true on disk, the client starts opted out. With nothing stored, the configured value
        // stands. This has to precede the optOut tests below, which decide whether integrations
        // are installed.
        if (config->persistOptOut)
            if (std::optional<bool> stored = m_storage->getBool(StorageKey::optOut))
                config->optOut = *stored;
    }

    m_queue = RoreDedQueue<RoreDedEventRecord>::make(config, *m_storage, QueueEndpoints::batch(api),
                                                     m_reachability);
    m_replayQueue = std::make_shared<RoreDedReplayQueue>(config, *m_storage, api, m_reachability);
    m_queue->start(config->disableReachabilityForTesting, config->disableQueueTimerForTesting);
    m_replayQueue->start(config->disableReachabilityForTesting, config->disableQueueTimerForTesting);
    setUpLogs(config, api);

    m_sessionManager->setup(*config);
    m_sessionManager->startSession();
    // The callbacks hold the client weakly: a strong pointer in the session callback would keep
    // the client alive through the session manager it owns itself, and its destructor would never
    // run.
    std::weak_ptr<RoreDedSDK> weak = weak_from_this();
    // Assigning the token also ends the subscription of an earlier set-up, which close() leaves in
    // place.
    m_sessionIdChangedToken = m_sessionManager->onSessionIdChanged.subscribe([weak](const RoreDedNoPayload&) {
        if (auto client = weak.lock())
            client->notifyContextDidChange();
    });

    reconcileBootstrapIdentityIfNeeded(components());

    if (!config->optOut)
        startCapturingAfterOptIn(*config);
    // A push response held back early is of use only if the push-open integration will run, which
    // needs capturing and swizzling on and no opt-out. If one of the three fails, for example
    // swizzling off, the held response is discarded.
    if (!config->capturePushNotificationOpened || !config->enableSwizzling || config->optOut)
        DI::main().pushNotificationPublisher().discardPrewarmedNotificationResponseCapture();
    m_pushSubscriptionHandler->retryIfNeeded();

    if (!config->disableFlushOnBackgroundForTesting)
        m_didEnterBackgroundToken = DI::main().appLifecyclePublisher().onDidEnterBackground.subscribe(
            [weak](const RoreDedNoPayload&) {
                if (auto client = weak.lock())
                    client->flush();
            });

    // Queued on the main loop, so observers do not run inside this call with its set-up lock. A
    // set-up that threw earlier never gets here and announces nothing.
    roreded::MainLoop::shared()->post([] { NotificationCenter::defaultCenter().post(didStartNotification); });
}

// Shared by set-up and opt-in, both holding the set-up lock. The two announcements come last, so
// integrations that subscribe while being installed receive them, and the steps buffer exists
// before its contents are announced.
void RoreDedSDK::startCapturingAfterOptIn(const RoreDedConfig& config)
{
    installIntegrations();
    createExceptionStepsBufferIfNeeded(config);
    notifyContextDidChange();
    announceExceptionSteps();
}

void RoreDedSDK::close()
{
    shutDown(true);
}

void RoreDedSDK::shutDown(bool waitForBatchesInFlight)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    // Let go of after the set-up lock: its queued work may still ask the client about itself.
    std::shared_ptr<RoreDedPushSubscriptionHandler> pushSubscriptionHandler;
    // Declared outside the locked block so that the queues outlive it and can be waited for once
    // the lock is free.
    StoppedQueues stopped;
    {
        std::lock_guard guard(m_setupLock);
        // A second close() ends here, so the steps below run once per set-up.
        if (!m_enabled) {
            roreDedLog(notSetUpMessage);
            return;
        }
        m_enabled = false;
        {
            ProjectTokens& tokens = projectTokens();
            std::lock_guard tokensGuard(tokens.lock);
            // Must come before m_config is replaced at the end of this block, or the key to remove
            // would be lost and would stay registered.
            tokens.tokens.erase(m_config->projectToken());
        }
        if (m_queue)
            m_queue->stop();
        if (m_replayQueue)
            m_replayQueue->stop();
        // Moved only after being stopped. An operation that copied a queue earlier still holds its
        // own pointer, so the queue is not destroyed under it.
        stopped.events = std::move(m_queue);
        stopped.replay = std::move(m_replayQueue);
        // Copied, not moved: closeLogs() below still needs the member to stop this queue.
        stopped.logs = m_logsQueue;
        m_deviceTokenToken.reset();
        m_remoteConfigLoadedToken.reset();
        pushSubscriptionHandler = std::move(m_pushSubscriptionHandler);
        if (m_featureFlags)
            m_featureFlags->close();
        m_featureFlags.reset();
        closeLogs();

        // The buffer is taken out under its own lock and cleared after that lock is released, so
        // the lock is held only for the move.
        std::shared_ptr<RoreDedExceptionStepsBuffer> buffer;
        {
            std::lock_guard bufferGuard(m_exceptionStepsBufferLock);
            buffer = std::move(m_exceptionStepsBuffer);
        }
        if (buffer)
            buffer->clear();

        if (m_storageManager) {
            m_storageManager->reset(m_config->reuseAnonymousId);
            // The configuration lets go of its manager too, even one the application supplied, so
            // a later set-up with the same object makes a new one.
            m_config->storageManager.reset();
            m_storageManager.reset();
        }
        m_storage.reset();
        if (m_reachability)
            m_reachability->stopNotifier();
        m_reachability.reset();
        m_context.reset();
        m_sessionManager->endSession();
        m_didEnterBackgroundToken.reset();
        setDebugLogEnabled(false);
        uninstallIntegrations();
        // An empty-key configuration takes the place of the old one rather than null, so config()
        // and components() keep returning a usable pointer after a close.
        m_config = std::make_shared<RoreDedConfig>("");
    }
    // Outside the set-up lock, so that forks, and the answers' own work, go on meanwhile.
    if (waitForBatchesInFlight)
        stopped.waitForBatchesInFlight();
    // Cleared under its own lock, so that a later set-up does not start with the last screen of
    // this one.
    std::lock_guard screenGuard(m_lastScreenLock);
    m_lastScreenName.reset();
}

std::shared_ptr<RoreDedConfig> RoreDedSDK::storeOptOut(bool optOut)
{
    // Declared before the lock guards and therefore destroyed after them: the deferred writes go
    // out once the set-up lock is released, yet before this function returns.
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard guard(m_setupLock);
    if (!m_enabled) {
        roreDedLog(notSetUpMessage);
        return nullptr;
    }
    // Null tells the caller that nothing changed, so a second optIn() in a row neither installs
    // integrations nor announces anything again.
    if (m_config->optOut == optOut)
        return nullptr;
    std::lock_guard optOutGuard(m_optOutLock);
    m_config->optOut = optOut;
    // Without persistOptOut the choice lives only in the configuration object and is not written
    // to storage.
    if (m_config->persistOptOut && m_storage)
        m_storage->setBool(StorageKey::optOut, optOut);
    return m_config;
}

void RoreDedSDK::optIn()
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::shared_ptr<RoreDedConfig> changed = storeOptOut(false);
    if (!changed)
        return;
    DeferredStorageWrites flushedAfterTheLock;
    // The lock was free since storeOptOut() returned, so that the choice could be written before
    // integration code runs; another thread may have acted in that gap, and the state is checked
    // again.
    std::lock_guard guard(m_setupLock);
    // Closed, set up anew or opted out again meanwhile: the call that did so has done the rest.
    if (!m_enabled || m_config != changed || m_config->optOut)
        return;
    startCapturingAfterOptIn(*m_config);
    if (m_pushSubscriptionHandler)
        m_pushSubscriptionHandler->onOptIn();
}

void RoreDedSDK::optOut()
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::shared_ptr<RoreDedConfig> changed = storeOptOut(true);
    if (!changed)
        return;
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard guard(m_setupLock);
    // Closed, set up anew or opted in again meanwhile: the call that did so has done the rest.
    if (!m_enabled || m_config != changed || !m_config->optOut)
        return;
    // The reverse of opting in: the push handler is told first, and the integrations are removed
    // after it.
    if (m_pushSubscriptionHandler)
        m_pushSubscriptionHandler->onOptOut();
    uninstallIntegrations();
}

// A client that is not set up counts as opted out, so false means both set up and opted in.
bool RoreDedSDK::isOptOut() const
{
    std::optional<Components> current = setUpComponents();
    return !current || current->config->optOut;
}

// Asking is not silent: on a client that is not set up this also logs the not-set-up message.
bool RoreDedSDK::isEnabled() const
{
    return setUpComponents().has_value();
}

bool RoreDedSDK::isOptOutState(const RoreDedConfig& config) const
{
    if (!config.optOut)
        return false;
    roreDedLog("RoreDed is in OptOut state.");
    return true;
}

void RoreDedSDK::flush()
{
    std::optional<Components> current = setUpComponents();
    if (!current)
        return;
    // The parts can be null even in an enabled client, when a flush is called from within a
    // running set-up.
    if (current->queue)
        current->queue->flush();
    if (current->replayQueue)
        current->replayQueue->flush();
    // The push handler is not among the copied components, so it is fetched separately and may be
    // null if a close() came in between.
    if (std::shared_ptr<RoreDedPushSubscriptionHandler> handler = pushSubscriptionHandler())
        handler->retryIfNeeded();
    flushLogs();
}

// The switch cannot be turned on ahead of set-up: debug(true) then only logs the message, and
// set-up takes the value from its configuration.
void RoreDedSDK::debug(bool enabled)
{
    if (components().enabled)
        setDebugLogEnabled(enabled);
    else
        roreDedLog(notSetUpMessage);
}

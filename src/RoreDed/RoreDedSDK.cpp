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
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/NotificationCenter.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"

#include <set>

namespace {

// The project keys that have a set-up client in this process. A key is registered once however many clients share
// it, and closing any of them removes it.
struct ProjectTokens {
    std::mutex lock;
    std::set<std::string> tokens;
};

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

std::shared_ptr<Reachability> makeNetworkMonitor(std::shared_ptr<roreded::MainLoop> notificationQueue)
{
    RoreDedSDK::ReachabilityFactory factory;
    {
        MonitorFactory& current = monitorFactory();
        std::lock_guard guard(current.lock);
        factory = current.factory;
    }
    if (factory)
        return factory(std::move(notificationQueue));
    if (auto monitor = Reachability::create(std::move(notificationQueue)))
        return std::move(monitor).value();
    return nullptr;
}

} // namespace

void RoreDedSDK::setReachabilityFactory(ReachabilityFactory factory)
{
    MonitorFactory& current = monitorFactory();
    std::lock_guard guard(current.lock);
    current.factory = std::move(factory);
}

RoreDedSDK::RoreDedSDK(std::shared_ptr<RoreDedConfig> config, std::shared_ptr<RoreDedSessionManager> sessionManager)
    : m_config(std::move(config))
    , m_sessionManager(std::move(sessionManager))
{
}

RoreDedSDK::~RoreDedSDK()
{
    if (m_reachability)
        m_reachability->stopNotifier();
    m_sessionIdChangedToken.reset();
    uninstallIntegrations();
}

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
    auto pass = std::make_shared<const ForkGate::Pass>();
    if (!*pass) {
        Components off;
        off.config = std::make_shared<RoreDedConfig>("");
        return off;
    }
    std::lock_guard guard(m_setupLock);
    return {std::move(pass), m_enabled, m_config,  m_storage,      m_storageManager, m_queue,
            m_replayQueue,   m_context, m_reachability, m_featureFlags};
}

std::optional<RoreDedSDK::Components> RoreDedSDK::setUpComponents() const
{
    Components current = components();
    if (!current.enabled) {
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
    if (m_enabled)
        close();
}

void RoreDedSDK::runSetup(std::shared_ptr<RoreDedConfig> config)
{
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
        if (!tokens.tokens.insert(config->projectToken()).second)
            roreDedLog("Project token: " + config->projectToken() + " already has a RoreDed instance.");
    }

    m_enabled = true;
    m_config = config;
    m_storage = std::make_shared<RoreDedStorage>(*config);
    auto api = std::make_shared<const RoreDedApi>(config);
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
    std::weak_ptr<RoreDedSDK> weak = weak_from_this();
    m_sessionIdChangedToken = m_sessionManager->onSessionIdChanged.subscribe([weak](const RoreDedNoPayload&) {
        if (auto client = weak.lock())
            client->notifyContextDidChange();
    });

    reconcileBootstrapIdentityIfNeeded(components());

    if (!config->optOut)
        startCapturingAfterOptIn(*config);
    if (!config->capturePushNotificationOpened || !config->enableSwizzling || config->optOut)
        DI::main().pushNotificationPublisher().discardPrewarmedNotificationResponseCapture();
    m_pushSubscriptionHandler->retryIfNeeded();

    if (!config->disableFlushOnBackgroundForTesting)
        m_didEnterBackgroundToken = DI::main().appLifecyclePublisher().onDidEnterBackground.subscribe(
            [weak](const RoreDedNoPayload&) {
                if (auto client = weak.lock())
                    client->flush();
            });

    roreded::MainLoop::shared()->post([] { NotificationCenter::defaultCenter().post(didStartNotification); });
}

void RoreDedSDK::setUpFeatureFlags(const std::shared_ptr<RoreDedConfig>& config,
                                   const std::shared_ptr<const RoreDedApi>& api)
{
    std::weak_ptr<RoreDedSDK> weak = weak_from_this();
    auto remoteConfig = RoreDedRemoteConfig::create(
        config, m_storage, api,
        [weak] {
            auto client = weak.lock();
            return client ? client->getDefaultPersonProperties() : RoreDedProperties{};
        },
        [weak](const std::string& flagKey, const std::optional<RoreDedValue>& value) {
            if (auto client = weak.lock())
                if (std::shared_ptr<RoreDedFeatureFlags> flags = client->components().featureFlags)
                    flags->reportFeatureFlagCalled(flagKey, value);
        });
    RoreDedFeatureFlags::Client client{
        [weak](RoreDedFlagEvent event) {
            auto client = weak.lock();
            if (!client)
                return;
            std::optional<std::vector<std::string>> allowlist;
            if (event.propertyAllowlist)
                allowlist.emplace(event.propertyAllowlist->begin(), event.propertyAllowlist->end());
            std::optional<RoreDedProperties> userProperties;
            if (!event.userProperties.empty())
                userProperties = std::move(event.userProperties);
            client->captureInternal(event.event, std::nullopt, event.properties, userProperties, std::nullopt,
                                    std::nullopt, std::nullopt, false, allowlist, false);
        },
        [weak] {
            auto client = weak.lock();
            return !client || client->config()->optOut;
        }};
    m_featureFlags = std::make_shared<RoreDedFeatureFlags>(config, std::move(remoteConfig), std::move(client));
}

std::shared_ptr<RoreDedFeatureFlags> RoreDedSDK::featureFlags() const
{
    std::optional<Components> current = setUpComponents();
    return current ? current->featureFlags : nullptr;
}

std::optional<RoreDedFeatureFlagResult> RoreDedSDK::getFeatureFlagResult(const std::string& key,
                                                                         std::optional<bool> sendFeatureFlagEvent)
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags ? flags->getFeatureFlagResult(key, sendFeatureFlagEvent) : std::nullopt;
}

std::optional<RoreDedValue> RoreDedSDK::getFeatureFlag(const std::string& key, std::optional<bool> sendFeatureFlagEvent)
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags ? flags->getFeatureFlag(key, sendFeatureFlagEvent) : std::nullopt;
}

bool RoreDedSDK::isFeatureEnabled(const std::string& key, std::optional<bool> sendFeatureFlagEvent)
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags && flags->isFeatureEnabled(key, sendFeatureFlagEvent);
}

std::optional<RoreDedValue> RoreDedSDK::getFeatureFlagPayload(const std::string& key)
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags ? flags->getFeatureFlagPayload(key) : std::nullopt;
}

std::optional<std::vector<RoreDedFeatureFlagResult>> RoreDedSDK::getAllFeatureFlags()
{
    ForkGate::Pass pass;
    std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags();
    return flags ? flags->getAllFeatureFlags() : std::nullopt;
}

void RoreDedSDK::reloadFeatureFlags(std::function<void()> callback)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->reloadFeatureFlags(std::move(callback));
    else if (callback)
        callback();
}

void RoreDedSDK::setPersonPropertiesForFlags(const std::optional<RoreDedProperties>& properties, bool reloadFeatureFlags)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->setPersonPropertiesForFlags(properties, reloadFeatureFlags);
}

void RoreDedSDK::resetPersonPropertiesForFlags(bool reloadFeatureFlags)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->resetPersonPropertiesForFlags(reloadFeatureFlags);
}

void RoreDedSDK::setGroupPropertiesForFlags(const std::string& groupType,
                                            const std::optional<RoreDedProperties>& properties, bool reloadFeatureFlags)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->setGroupPropertiesForFlags(groupType, properties, reloadFeatureFlags);
}

void RoreDedSDK::resetGroupPropertiesForFlags(const std::optional<std::string>& groupType, bool reloadFeatureFlags)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->resetGroupPropertiesForFlags(groupType, reloadFeatureFlags);
}

void RoreDedSDK::captureFeatureView(const std::string& flag, const std::optional<std::string>& flagVariant)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->captureFeatureView(flag, flagVariant);
}

void RoreDedSDK::captureFeatureInteraction(const std::string& flag, const std::optional<std::string>& flagVariant)
{
    ForkGate::Pass pass;
    if (std::shared_ptr<RoreDedFeatureFlags> flags = featureFlags())
        flags->captureFeatureInteraction(flag, flagVariant);
}

void RoreDedSDK::startCapturingAfterOptIn(const RoreDedConfig& config)
{
    installIntegrations();
    createExceptionStepsBufferIfNeeded(config);
    notifyContextDidChange();
    announceExceptionSteps();
}

void RoreDedSDK::close()
{
    // Let go of after the set-up lock: its queued work may still ask the client about itself.
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::shared_ptr<RoreDedPushSubscriptionHandler> pushSubscriptionHandler;
    {
        std::lock_guard guard(m_setupLock);
        if (!m_enabled) {
            roreDedLog(notSetUpMessage);
            return;
        }
        m_enabled = false;
        {
            ProjectTokens& tokens = projectTokens();
            std::lock_guard tokensGuard(tokens.lock);
            tokens.tokens.erase(m_config->projectToken());
        }
        if (m_queue)
            m_queue->stop();
        if (m_replayQueue)
            m_replayQueue->stop();
        m_queue.reset();
        m_replayQueue.reset();
        m_deviceTokenToken.reset();
        m_remoteConfigLoadedToken.reset();
        pushSubscriptionHandler = std::move(m_pushSubscriptionHandler);
        if (m_featureFlags)
            m_featureFlags->close();
        m_featureFlags.reset();
        closeLogs();

        std::shared_ptr<RoreDedExceptionStepsBuffer> buffer;
        {
            std::lock_guard bufferGuard(m_exceptionStepsBufferLock);
            buffer = std::move(m_exceptionStepsBuffer);
        }
        if (buffer)
            buffer->clear();

        if (m_storageManager) {
            m_storageManager->reset(m_config->reuseAnonymousId);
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
        m_config = std::make_shared<RoreDedConfig>("");
    }
    std::lock_guard screenGuard(m_lastScreenLock);
    m_lastScreenName.reset();
}

void RoreDedSDK::optIn()
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::lock_guard guard(m_setupLock);
    if (!m_enabled) {
        roreDedLog(notSetUpMessage);
        return;
    }
    if (!m_config->optOut)
        return;
    {
        std::lock_guard optOutGuard(m_optOutLock);
        m_config->optOut = false;
        if (m_config->persistOptOut && m_storage)
            m_storage->setBool(StorageKey::optOut, false);
    }
    startCapturingAfterOptIn(*m_config);
    if (m_pushSubscriptionHandler)
        m_pushSubscriptionHandler->onOptIn();
}

void RoreDedSDK::optOut()
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::lock_guard guard(m_setupLock);
    if (!m_enabled) {
        roreDedLog(notSetUpMessage);
        return;
    }
    if (m_config->optOut)
        return;
    {
        std::lock_guard optOutGuard(m_optOutLock);
        m_config->optOut = true;
        if (m_config->persistOptOut && m_storage)
            m_storage->setBool(StorageKey::optOut, true);
    }
    if (m_pushSubscriptionHandler)
        m_pushSubscriptionHandler->onOptOut();
    uninstallIntegrations();
}

bool RoreDedSDK::isOptOut() const
{
    std::optional<Components> current = setUpComponents();
    return !current || current->config->optOut;
}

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
    if (current->queue)
        current->queue->flush();
    if (current->replayQueue)
        current->replayQueue->flush();
    if (std::shared_ptr<RoreDedPushSubscriptionHandler> handler = pushSubscriptionHandler())
        handler->retryIfNeeded();
    flushLogs();
}

void RoreDedSDK::debug(bool enabled)
{
    if (components().enabled)
        setDebugLogEnabled(enabled);
    else
        roreDedLog(notSetUpMessage);
}

std::string RoreDedSDK::getDistinctId() const
{
    std::optional<Components> current = setUpComponents();
    return current && current->storageManager ? current->storageManager->getDistinctId() : "";
}

std::string RoreDedSDK::getAnonymousId() const
{
    std::optional<Components> current = setUpComponents();
    return current && current->storageManager ? current->storageManager->getAnonymousId() : "";
}

std::string RoreDedSDK::getDeviceId() const
{
    std::optional<Components> current = setUpComponents();
    return current && current->storageManager ? current->storageManager->getDeviceId() : "";
}

std::optional<std::string> RoreDedSDK::getSessionId() const
{
    if (!setUpComponents())
        return std::nullopt;
    return m_sessionManager->getSessionId(true);
}

void RoreDedSDK::startSession()
{
    if (setUpComponents())
        m_sessionManager->startSession();
}

void RoreDedSDK::endSession()
{
    if (setUpComponents())
        m_sessionManager->endSession();
}

void RoreDedSDK::createExceptionStepsBufferIfNeeded(const RoreDedConfig& config)
{
    std::lock_guard guard(m_exceptionStepsBufferLock);
    if (m_exceptionStepsBuffer)
        return;
    std::weak_ptr<RoreDedSDK> weak = weak_from_this();
    m_exceptionStepsBuffer = std::make_shared<RoreDedExceptionStepsBuffer>(
        config.errorTrackingConfig().exceptionSteps.maxBytes, [weak](const std::vector<RoreDedProperties>& steps) {
            if (auto client = weak.lock())
                client->onExceptionStepsChanged.invoke(steps);
        });
}

void RoreDedSDK::announceExceptionSteps()
{
    std::shared_ptr<RoreDedExceptionStepsBuffer> buffer;
    {
        std::lock_guard guard(m_exceptionStepsBufferLock);
        buffer = m_exceptionStepsBuffer;
    }
    if (!buffer || !components().enabled || config()->optOut)
        return;
    std::vector<RoreDedProperties> steps = buffer->getAttachable();
    if (!steps.empty())
        onExceptionStepsChanged.invoke(steps);
}

std::shared_ptr<RoreDedExceptionStepsBuffer> RoreDedSDK::exceptionStepsBuffer() const
{
    std::lock_guard guard(m_exceptionStepsBufferLock);
    return m_exceptionStepsBuffer;
}

std::optional<std::vector<RoreDedProperties>> RoreDedSDK::attachableExceptionSteps() const
{
    if (!config()->errorTrackingConfig().exceptionSteps.enabled)
        return std::nullopt;
    std::shared_ptr<RoreDedExceptionStepsBuffer> buffer;
    {
        std::lock_guard guard(m_exceptionStepsBufferLock);
        buffer = m_exceptionStepsBuffer;
    }
    if (!buffer)
        return std::nullopt;
    std::vector<RoreDedProperties> steps = buffer->getAttachable();
    if (steps.empty())
        return std::nullopt;
    return steps;
}

RoreDedProperties RoreDedSDK::getDefaultPersonProperties()
{
    Components current = components();
    if (!current.config->setDefaultPersonProperties)
        return {};
    if (!current.enabled || !current.context) {
        roreDedLog(notSetUpMessage);
        return {};
    }
    return current.context->personPropertiesContext();
}

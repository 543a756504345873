#pragma once

#include "RoreDed/Context/RoreDedScreenInfo.h"
#include "RoreDed/Integrations/RoreDedIntegration.h"
#include "RoreDed/Logs/RoreDedLogSeverity.h"
#include "RoreDed/Logs/RoreDedLogger.h"
#include "RoreDed/Models/RoreDedEvent.h"
#include "RoreDed/Models/RoreDedFeatureFlagResult.h"
#include "RoreDed/Push/RoreDedNotificationResponse.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/MainLoop.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"
#include "RoreDed/Utils/RoreDedURL.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Reachability;
class RoreDedApi;
class RoreDedContext;
class RoreDedError;
class RoreDedExceptionStepsBuffer;
class RoreDedFeatureFlags;
class RoreDedLogCapture;
class RoreDedPushSubscriptionHandler;
class RoreDedReplayQueue;
class RoreDedSessionManager;
class RoreDedStorage;
class RoreDedStorageManager;
template<typename T>
class RoreDedQueue;

using RoreDedGroups = std::map<std::string, std::string>;

// A link the application was opened through, as the platform hands it over.
struct RoreDedUserActivity {
    static constexpr const char* browsingWebActivityType = "NSUserActivityTypeBrowsingWeb";

    std::string activityType;
    std::optional<RoreDedURL> webpageURL;
    std::optional<RoreDedURL> referrerURL;
};

// The analytics client: the one object through which the application and every other part reach it. Set it up
// once with a configuration; from then on events are built on the caller's thread, written to disk and uploaded
// in batches in the background, until close().
//
// Every operation may be called from any thread and none throws. Before set-up (and after close) each says
// "[RoreDed] RoreDed method was called without `setup` being complete. Call wil be ignored." while the debug
// switch is on and does nothing. Set-up, close, opt-in and opt-out hold the recursive set-up lock; every other
// operation copies the components it needs out under that lock as shared pointers, so a close() on one thread
// never frees what a capture on another is still using.
class RoreDedSDK : public std::enable_shared_from_this<RoreDedSDK> {
public:
    static constexpr const char* didStartNotification = "RoreDedDidStart";
    static constexpr const char* didReceiveFeatureFlags = "RoreDedDidReceiveFeatureFlags";
    static constexpr const char* notSetUpMessage
        = "RoreDed method was called without `setup` being complete. Call wil be ignored.";

    // The process-wide client, disabled until set up; never released.
    static RoreDedSDK& shared();
    // A further client over that configuration, already through set-up (or refused by it).
    static std::shared_ptr<RoreDedSDK> with(std::shared_ptr<RoreDedConfig> config);
    // The screen size the application reports for event contexts; shared by every client.
    static const std::shared_ptr<RoreDedScreenInfo>& screenInfo();
    // Where set-up gets its network monitor; tests hand in a scripted one. An empty factory restores the system's
    // monitor. A factory answering null leaves the client without a monitor.
    using ReachabilityFactory
        = std::function<std::shared_ptr<Reachability>(std::shared_ptr<roreded::MainLoop> notificationQueue)>;
    static void setReachabilityFactory(ReachabilityFactory factory);
    // Observes the client's announcements of that name (didStartNotification, posted on the main loop once a set-up
    // has finished, or didReceiveFeatureFlags) for as long as the returned token lives.
    [[nodiscard]] static std::shared_ptr<RegistrationToken> addObserver(const std::string& name,
                                                                        std::function<void()> observer);

    ~RoreDedSDK();
    RoreDedSDK(const RoreDedSDK&) = delete;
    RoreDedSDK& operator=(const RoreDedSDK&) = delete;

    void setup(std::shared_ptr<RoreDedConfig> config);
    // Stops the client. The batches already on their way are waited for, 2 seconds at most, and their answers
    // decide them as while the client runs, so a program that closes the client before it ends sends each event
    // once; the events still waiting stay on disk for the next set-up on the folder.
    void close();
    void optIn();
    void optOut();
    bool isOptOut() const;
    bool isEnabled() const;
    void flush();
    void debug(bool enabled);

    // The configuration in use: the one given to set-up, or an empty-key one when not set up.
    std::shared_ptr<RoreDedConfig> config() const;

    std::string getDistinctId() const;
    std::string getAnonymousId() const;
    std::string getDeviceId() const;
    // Never starts or rotates a session.
    std::optional<std::string> getSessionId() const;
    void startSession();
    void endSession();

    void capture(const std::string& event, const std::optional<RoreDedProperties>& properties = std::nullopt,
                 const std::optional<RoreDedProperties>& userProperties = std::nullopt,
                 const std::optional<RoreDedProperties>& userPropertiesSetOnce = std::nullopt,
                 const std::optional<RoreDedGroups>& groups = std::nullopt);
    void capture(const std::string& event, const std::optional<std::string>& distinctId,
                 const std::optional<RoreDedProperties>& properties,
                 const std::optional<RoreDedProperties>& userProperties,
                 const std::optional<RoreDedProperties>& userPropertiesSetOnce,
                 const std::optional<RoreDedGroups>& groups, const std::optional<RoreDedDate>& timestamp = std::nullopt);
    // The road behind capture: `skipBuildProperties` sends the properties as given, `propertyAllowlist` keeps
    // only those keys of the built properties, `deduplicatePersonProperties` drops an unchanged repeat of
    // person properties.
    void captureInternal(const std::string& event, const std::optional<std::string>& distinctId,
                         const std::optional<RoreDedProperties>& properties,
                         const std::optional<RoreDedProperties>& userProperties,
                         const std::optional<RoreDedProperties>& userPropertiesSetOnce,
                         const std::optional<RoreDedGroups>& groups, const std::optional<RoreDedDate>& timestamp,
                         bool skipBuildProperties, const std::optional<std::vector<std::string>>& propertyAllowlist,
                         bool deduplicatePersonProperties);

    void identify(const std::string& distinctId, const std::optional<RoreDedProperties>& userProperties = std::nullopt,
                  const std::optional<RoreDedProperties>& userPropertiesSetOnce = std::nullopt);
    void alias(const std::string& alias);
    void group(const std::string& type, const std::string& key,
               const std::optional<RoreDedProperties>& groupProperties = std::nullopt);
    void groupIdentify(const std::string& type, const std::string& key,
                       const std::optional<RoreDedProperties>& groupProperties);
    // Super properties: sent with every event.
    void registerProperties(const RoreDedProperties& properties);
    void unregisterProperties(const std::string& key);
    void setPersonProperties(const std::optional<RoreDedProperties>& userPropertiesToSet,
                             const std::optional<RoreDedProperties>& userPropertiesToSetOnce = std::nullopt);
    void reset();

    void captureDeepLink(const RoreDedURL& url);
    void captureDeepLink(const std::vector<RoreDedURL>& urls);
    void captureDeepLink(const std::optional<RoreDedURL>& url, const std::optional<std::string>& referrer);
    void captureDeepLink(const RoreDedUserActivity& userActivity);
    void screen(const std::string& title, const std::optional<RoreDedProperties>& properties = std::nullopt);

    // Asks the push notification publisher to hold a response that arrives before the push-open integration
    // starts; may be called before any client exists.
    static void prewarmPushNotificationOpenCapture();
    // "$push_notification_opened" for the user's response: the texts only when the notification carries the
    // service's "roreded" data. Opens with the same invocation and action id count once within five minutes.
    void capturePushNotificationOpened(const RoreDedNotificationResponse& response);
    void capturePushNotificationOpened(const std::optional<std::string>& title, const std::optional<std::string>& subtitle,
                                       const std::optional<std::string>& body,
                                       const std::optional<RoreDedProperties>& payload,
                                       const std::optional<std::string>& action,
                                       const std::optional<std::string>& deliveryId = std::nullopt);
    // The service's data in a notification: a map as it is, or text holding a JSON object; nothing otherwise.
    static std::optional<RoreDedProperties> rorededPayload(const std::optional<RoreDedValue>& value);
    // The push subscription handler while set up; null otherwise.
    std::shared_ptr<RoreDedPushSubscriptionHandler> pushSubscriptionHandler() const;
    // Structured logs: one record with the client's identity, session, screen and flags, through the logs
    // before-send chain into the logs queue.
    void captureLog(const std::string& body, RoreDedLogSeverity level = RoreDedLogSeverity::info,
                    const std::optional<RoreDedProperties>& attributes = std::nullopt,
                    const std::optional<std::string>& traceId = std::nullopt,
                    const std::optional<std::string>& spanId = std::nullopt,
                    std::optional<int64_t> traceFlags = std::nullopt);
    // The structured logger: the one set-up makes, or the one assigned since, until close() drops it; null
    // otherwise. A later set-up makes a new one. A logger kept by its user logs into its client whenever that
    // client is set up.
    std::shared_ptr<RoreDedLogger> logger() const;
    void setLogger(std::shared_ptr<RoreDedLogger> logger);

    // Feature flags, served from the cache at once, as RoreDedFeatureFlags serves them. A read reports
    // "$feature_flag_called" once per value when `sendFeatureFlagEvent` says so or, when not given, as the
    // configuration says. Not set up: the not-set-up message and an empty answer; a reload still calls its
    // callback, at once on the caller's thread.
    std::optional<RoreDedFeatureFlagResult> getFeatureFlagResult(const std::string& key,
                                                                 std::optional<bool> sendFeatureFlagEvent = {});
    std::optional<RoreDedValue> getFeatureFlag(const std::string& key, std::optional<bool> sendFeatureFlagEvent = {});
    bool isFeatureEnabled(const std::string& key, std::optional<bool> sendFeatureFlagEvent = {});
    std::optional<RoreDedValue> getFeatureFlagPayload(const std::string& key);
    std::optional<std::vector<RoreDedFeatureFlagResult>> getAllFeatureFlags();
    void reloadFeatureFlags(std::function<void()> callback = {});
    void setPersonPropertiesForFlags(const std::optional<RoreDedProperties>& properties, bool reloadFeatureFlags = true);
    void resetPersonPropertiesForFlags(bool reloadFeatureFlags = true);
    void setGroupPropertiesForFlags(const std::string& groupType, const std::optional<RoreDedProperties>& properties,
                                    bool reloadFeatureFlags = true);
    // One group type, or every type when none is given.
    void resetGroupPropertiesForFlags(const std::optional<std::string>& groupType = {}, bool reloadFeatureFlags = true);
    void captureFeatureView(const std::string& flag, const std::optional<std::string>& flagVariant = {});
    void captureFeatureInteraction(const std::string& flag, const std::optional<std::string>& flagVariant = {});
    // Every flag operation, from set-up until close; null (with the not-set-up message) otherwise.
    std::shared_ptr<RoreDedFeatureFlags> featureFlags() const;

    // Error tracking: a handled error or C++ exception becomes one "$exception" event, built on the caller's
    // thread with its stack; the caller's properties override the exception's own keys.
    // Sends the crash of an earlier run as one "$exception" with the crash-time properties and time: no context
    // properties or steps of this run are added. Without a crash-time distinct id the current one is used. True
    // when an event was handed on.
    bool captureCrashReportEvent(const std::optional<std::string>& distinctId, RoreDedProperties properties,
                                 RoreDedDate timestamp);
    void captureException(const RoreDedError& error, const std::optional<RoreDedProperties>& properties = std::nullopt);
    void captureException(const std::exception_ptr& exception,
                          const std::optional<RoreDedProperties>& properties = std::nullopt);
    // Records a breadcrumb attached to later "$exception" events; "$message" and "$timestamp" are the client's.
    void addExceptionStep(const std::string& message, const std::optional<RoreDedProperties>& properties = std::nullopt);

    void addIntegration(const std::shared_ptr<RoreDedIntegration>& integration);
    void removeIntegration(const std::shared_ptr<RoreDedIntegration>& integration);
    std::vector<std::shared_ptr<RoreDedIntegration>> installedIntegrations() const;
    // Rebuilds the event context and announces it on onEventContextChanged.
    void notifyContextDidChange();

    // The full property dictionary of an event, in the fixed order of merges. The caller's properties are taken
    // over, not copied.
    RoreDedProperties buildProperties(const std::string& distinctId, std::optional<RoreDedProperties> properties,
                                      const std::optional<RoreDedProperties>& userProperties,
                                      const std::optional<RoreDedProperties>& userPropertiesSetOnce,
                                      const std::optional<RoreDedGroups>& groups, bool appendSharedProps,
                                      const std::optional<RoreDedDate>& timestamp, bool readOnlySession);
    // The application and system facts sent as default person properties for flag evaluation.
    RoreDedProperties getDefaultPersonProperties();
    // The exception steps to attach to an "$exception" event, or nothing.
    std::optional<std::vector<RoreDedProperties>> attachableExceptionSteps() const;
    std::shared_ptr<RoreDedExceptionStepsBuffer> exceptionStepsBuffer() const;

    // This client's sessions; the process-wide client's are RoreDedSessionManager::shared()
    // ("RoreDed/Session/RoreDedSessionManager.h").
    const std::shared_ptr<RoreDedSessionManager>& sessionManager() const { return m_sessionManager; }

    RoreDedMulticastCallback<std::shared_ptr<RoreDedEvent>> onEventCaptured;
    RoreDedMulticastCallback<RoreDedProperties> onEventContextChanged;
    RoreDedMulticastCallback<std::vector<RoreDedProperties>> onExceptionStepsChanged;

private:
    // The components an operation works with, copied out under the set-up lock.
    struct Components {
        // The operation's pass through the fork gate, taken before the set-up lock: a ForkGate::Pass, null where
        // the client is off. Components stay on the thread that took them.
        std::shared_ptr<const void> pass;
        bool enabled = false;
        std::shared_ptr<RoreDedConfig> config;
        std::shared_ptr<RoreDedStorage> storage;
        std::shared_ptr<RoreDedStorageManager> storageManager;
        std::shared_ptr<RoreDedQueue<std::shared_ptr<RoreDedEvent>>> queue;
        std::shared_ptr<RoreDedReplayQueue> replayQueue;
        std::shared_ptr<RoreDedContext> context;
        std::shared_ptr<Reachability> reachability;
        std::shared_ptr<RoreDedFeatureFlags> featureFlags;
    };

    RoreDedSDK(std::shared_ptr<RoreDedConfig> config, std::shared_ptr<RoreDedSessionManager> sessionManager);

    Components components() const;
    // The components when set up; otherwise the not-set-up message and nothing.
    std::optional<Components> setUpComponents() const;
    void runSetup(std::shared_ptr<RoreDedConfig> config);
    // Undoes a set-up that application code broke off.
    void abandonSetup(const std::string& reason);
    // The close sequence; without waiting for the batches in flight when the caller holds the set-up lock.
    void shutDown(bool waitForBatchesInFlight);
    bool isOptOutState(const RoreDedConfig& config) const;

    std::shared_ptr<RoreDedEvent> buildEvent(const Components& components, const std::string& event,
                                             const std::string& distinctId, RoreDedProperties properties,
                                             RoreDedDate timestamp);
    void queueEvent(const Components& components, const std::shared_ptr<RoreDedEvent>& event,
                    bool deduplicatePersonProperties);
    // Queues a built event, or hands a "$snapshot" (a before-send hook may rename any event so) to the replay queue;
    // the call's person properties reach the flags only with an event that is sent, a snapshot only in a session.
    void dispatchBuiltEvent(const Components& components, const std::shared_ptr<RoreDedEvent>& event,
                            bool deduplicatePersonProperties, const std::optional<RoreDedProperties>& userProperties,
                            const std::optional<RoreDedProperties>& userPropertiesSetOnce);
    // Builds, passes through before-send and queues one event the client sends on its own account; false when
    // before-send dropped it.
    bool captureDirect(const Components& components, const std::string& event, const std::string& distinctId,
                       const RoreDedProperties& properties, const std::optional<RoreDedProperties>& userProperties,
                       const std::optional<RoreDedProperties>& userPropertiesSetOnce);
    RoreDedProperties dynamicContext(const Components& components);
    RoreDedProperties sessionDebugProperties(const Components& components, RoreDedDate at);
    bool hasPersonProcessing(const Components& components);
    bool requirePersonProcessing(const Components& components, const std::string& functionName);
    void setPersonPropertiesForFlagsIfNeeded(const Components& components,
                                             const std::optional<RoreDedProperties>& userProperties,
                                             const std::optional<RoreDedProperties>& userPropertiesSetOnce);
    RoreDedGroups storeGroups(const Components& components, const RoreDedGroups& newGroups);
    void reconcileBootstrapIdentityIfNeeded(const Components& components);

    // The logs queue (started), its capture road and the logger; closeLogs stops and drops them, flushLogs asks
    // the logs queue for a batch.
    void setUpFeatureFlags(const std::shared_ptr<RoreDedConfig>& config, const std::shared_ptr<const RoreDedApi>& api);
    void setUpLogs(const std::shared_ptr<RoreDedConfig>& config, const std::shared_ptr<const RoreDedApi>& api);
    void closeLogs();
    void flushLogs();

    void installIntegrations();
    void uninstallIntegrations();
    std::vector<std::shared_ptr<RoreDedIntegration>> makeIntegrations(const RoreDedConfig& config) const;
    void createExceptionStepsBufferIfNeeded(const RoreDedConfig& config);
    // The one body of the captureException forms: `exceptionProperties` builds the event's own keys on the
    // caller's thread.
    void captureExceptionEvent(
        const std::function<RoreDedProperties(const RoreDedErrorTrackingConfig&)>& exceptionProperties,
        const std::optional<RoreDedProperties>& additionalProperties);
    void announceExceptionSteps();
    void startCapturingAfterOptIn(const RoreDedConfig& config);
    // Sets and stores the opt-out state, which is on the disk once this returns: before opting in or out runs any
    // code of the host. The configuration it changed; null when not set up or already in that state.
    std::shared_ptr<RoreDedConfig> storeOptOut(bool optOut);

    void startPushSubscriptions(const std::shared_ptr<RoreDedConfig>& config, std::shared_ptr<const RoreDedApi> api);
    // Whether an open is to be captured, judged by the client's clock.
    bool recordPushOpen(const std::optional<RoreDedProperties>& serviceData, const std::optional<std::string>& deliveryId,
                        const roreded::Clock& clock);

    mutable roreded::GatedRecursiveMutex m_setupLock;
    std::shared_ptr<RoreDedConfig> m_config;
    bool m_enabled = false;
    std::shared_ptr<RoreDedStorage> m_storage;
    std::shared_ptr<RoreDedStorageManager> m_storageManager;
    std::shared_ptr<RoreDedQueue<std::shared_ptr<RoreDedEvent>>> m_queue;
    std::shared_ptr<RoreDedReplayQueue> m_replayQueue;
    std::shared_ptr<RoreDedQueue<std::shared_ptr<RoreDedLogRecord>>> m_logsQueue;
    std::shared_ptr<RoreDedLogCapture> m_logCapture;
    std::shared_ptr<RoreDedLogger> m_logger;
    std::shared_ptr<RoreDedContext> m_context;
    std::shared_ptr<Reachability> m_reachability;
    std::shared_ptr<RoreDedFeatureFlags> m_featureFlags;
    std::vector<std::shared_ptr<RoreDedIntegration>> m_installedIntegrations;
    std::shared_ptr<RegistrationToken> m_sessionIdChangedToken;
    std::shared_ptr<RegistrationToken> m_didEnterBackgroundToken;
    std::shared_ptr<RoreDedPushSubscriptionHandler> m_pushSubscriptionHandler;
    std::shared_ptr<RegistrationToken> m_deviceTokenToken;
    std::shared_ptr<RegistrationToken> m_remoteConfigLoadedToken;

    struct RecentPushOpen {
        std::string key; // invocation id "/" action id
        RoreDedDate capturedAt;
        std::optional<std::string> deliveryId;
    };
    roreded::GatedMutex m_recentPushOpensLock;
    std::deque<RecentPushOpen> m_recentPushOpens;

    roreded::GatedMutex m_optOutLock;
    roreded::GatedMutex m_groupsLock;
    roreded::GatedMutex m_personPropsLock;
    roreded::GatedMutex m_cachedPersonPropertiesLock;
    roreded::GatedMutex m_identifyLock;
    mutable roreded::GatedMutex m_lastScreenLock;
    std::optional<std::string> m_lastScreenName;
    mutable roreded::GatedMutex m_exceptionStepsBufferLock;
    std::shared_ptr<RoreDedExceptionStepsBuffer> m_exceptionStepsBuffer;

    const std::shared_ptr<RoreDedSessionManager> m_sessionManager;
};

#pragma once

#include "RoreDed/BeforeSendChain.h"
#include "RoreDed/ErrorTracking/RoreDedErrorTrackingConfig.h"
#include "RoreDed/Logs/RoreDedLogsConfig.h"
#include "RoreDed/Network/RoreDedURLSessionConfiguration.h"
#include "RoreDed/Models/RoreDedEvent.h"
#include "RoreDed/RoreDedBootstrapConfig.h"
#include "RoreDed/RoreDedPersonProfiles.h"
#include "RoreDed/RoreDedPropertiesSanitizer.h"
#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Surveys/RoreDedSurveysConfig.h"
#include "RoreDed/Utils/RoreDedSharedSlot.h"
#include "RoreDed/Utils/RoreDedURL.h"
#include "RoreDed/Utils/RoreDedUUID.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RoreDedStorageManager;

// The optional features set-up installs, in the order it installs them.
enum class RoreDedIntegrationKind {
    errorTrackingAutoCapture,
    screenViews,
    appLifeCycle,
    pushNotificationOpen,
};

namespace roreded {

// The type name of the integration of that kind, as diagnostics name it.
const char* integrationTypeName(RoreDedIntegrationKind kind);

} // namespace roreded

// The analytics client's one options object. The application builds it with its project key and host, changes
// what it needs and hands it to set-up; from then on every part of the client reads it. Its fields carry no lock:
// change them before set-up. It is shared by reference, never copied. Only the before-send chain guards itself, so transforms may be replaced any time.
class RoreDedConfig {
public:
    // Which connections may carry uploads.
    enum class RoreDedDataMode : int64_t {
        wifi = 0,     // only Wi-Fi
        cellular = 1, // any reachable connection
        any = 2,      // any reachable connection
    };
    static std::optional<RoreDedDataMode> dataModeFromRawValue(int64_t rawValue);

    // Asked for an identity token with the distinct id and the push application id; answers through the
    // completion, with nothing when it has none.
    using PushIdentityProvider = std::function<void(const std::string& distinctId, const std::string& appId,
                                                    std::function<void(std::optional<std::string>)> completion)>;

    // The service's ingestion endpoint, used when no host or an unusable one is given.
    static constexpr const char* defaultHost = "https://ingest.roreded.com";

    // The project key is kept without white space and line breaks at its ends. The host is trimmed the same way;
    // an empty or unparsable host becomes the default one. Nothing else about the host is changed.
    explicit RoreDedConfig(std::string_view projectToken, std::string_view host = defaultHost);
    RoreDedConfig(const RoreDedConfig&) = delete;
    RoreDedConfig& operator=(const RoreDedConfig&) = delete;

    // Deprecated spellings of the constructor; they say so while the debug switch is on.
    static std::shared_ptr<RoreDedConfig> fromApiKey(std::string_view apiKey, std::string_view host = defaultHost);

    const RoreDedURL& host() const { return m_host; }
    const std::string& projectToken() const { return m_projectToken; }
    // Deprecated: the project key, with a deprecation message while the debug switch is on.
    const std::string& apiKey() const;

    // Always on; switching it off only says so.
    bool remoteConfig() const { return true; }
    void setRemoteConfig(bool enabled);
    // Deprecated name of evaluationContexts.
    const std::optional<std::vector<std::string>>& evaluationEnvironments() const { return evaluationContexts; }
    void setEvaluationEnvironments(std::optional<std::vector<std::string>> environments);

    RoreDedErrorTrackingConfig& errorTrackingConfig() { return m_errorTrackingConfig; }
    const RoreDedErrorTrackingConfig& errorTrackingConfig() const { return m_errorTrackingConfig; }

    // The integrations set-up installs, by these options at the time of the call: error auto-capture when
    // switched on, screen views when captured, application lifecycle always (it reads its own switch), and
    // push-open capture when captured, swizzling is allowed and the client is not opted out.
    std::vector<RoreDedIntegrationKind> integrationKinds() const;

    // Replaces the before-send transforms; see BeforeSendChain::set.
    void setBeforeSend(std::vector<BeforeSendChain<RoreDedEvent>::Transform> transforms);
    template<typename... Transforms>
    void setBeforeSend(Transforms... transforms)
    {
        setBeforeSend(std::vector<BeforeSendChain<RoreDedEvent>::Transform>{std::move(transforms)...});
    }
    const BeforeSendChain<RoreDedEvent>& beforeSend() const { return m_beforeSend; }

    int64_t flushAt = 20;
    int64_t maxQueueSize = 1000;
    int64_t maxBatchSize = 50;
    double flushIntervalSeconds = 30.0;
    int64_t maxRetries = 3;
    int64_t featureFlagRequestMaxRetries = 1;
    RoreDedDataMode dataMode = RoreDedDataMode::any;
    bool sendFeatureFlagEvent = true;
    bool preloadFeatureFlags = true;
    bool captureApplicationLifecycleEvents = true;
    bool captureScreenViews = true;
    bool enableSwizzling = true;
    bool capturePushNotificationSubscriptions = true;
    bool capturePushNotificationOpened = true;
    PushIdentityProvider pushIdentityProvider;
    bool debug = false;
    // Changed by opt-in and opt-out while the client runs, so it may be read from any thread.
    std::atomic<bool> optOut{false};
    bool persistOptOut = true;
    // Applied to every newly made anonymous id.
    std::function<RoreDedUUID(const RoreDedUUID&)> getAnonymousId = [](const RoreDedUUID& id) { return id; };
    std::optional<RoreDedBootstrapConfig> bootstrap;
    bool reuseAnonymousId = false;
    std::shared_ptr<RoreDedPropertiesSanitizer> propertiesSanitizer;
    RoreDedPersonProfiles personProfiles = RoreDedPersonProfiles::identifiedOnly;
    bool setDefaultPersonProperties = true;
    std::optional<std::vector<std::string>> evaluationContexts;
    std::optional<std::string> appGroupIdentifier;
    std::string snapshotEndpoint = "/s/";
    std::optional<std::map<std::string, std::string>> requestHeaders;
    // How the HTTP client connects; read once, copied, when the client is made.
    std::optional<RoreDedURLSessionConfiguration> urlSessionConfiguration;
    bool disableReachabilityForTesting = false;
    bool disableQueueTimerForTesting = false;
    bool disableFlushOnBackgroundForTesting = false;
    bool disableRemoteConfigForTesting = false;
    // Where the client reads the time for its own bookkeeping (the five-minute window of push opens); tests hand
    // in a clock they move by hand.
    std::shared_ptr<roreded::Clock> clock = roreded::Clock::system();
    // Set by set-up and cleared by close() while flag loads on other threads read it.
    RoreDedSharedSlot<RoreDedStorageManager> storageManager;
    bool surveys = true;
    RoreDedSurveysConfig surveysConfig;
    // The structured logs' own options and before-send chain.
    RoreDedLogsConfig logs;

private:
    RoreDedURL m_host;
    std::string m_projectToken;
    RoreDedErrorTrackingConfig m_errorTrackingConfig;
    BeforeSendChain<RoreDedEvent> m_beforeSend;
};

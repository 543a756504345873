#pragma once

#include "RoreDed/Network/RoreDedApi.h"
#include "RoreDed/Push/PushIdentityTokens.h"
#include "RoreDed/Push/PushSubscriptionRecords.h"
#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/SerialQueue.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Keeps the analytics service told which person this device's push token belongs to. It persists one
// subscription record (token, push application id, and the distinct id the service last accepted it for) and at
// most one pending removal; it registers the token (POST to the push-subscriptions endpoint), removes old
// registrations (DELETE), follows distinct-id changes, resets, opt-in and opt-out, and backs off after transient
// failures, at most maxRetries times, for at most an hour each, until its retry state is reset.
//
// At most one push request is in flight per handler. Queued work holds the handler weakly: once the handler is
// gone, an answer or identity token that still arrives is dropped. Nothing throws; every refusal and failure is
// a diagnostic, and the stored records keep what is still to be done.
class RoreDedPushSubscriptionHandler : public std::enable_shared_from_this<RoreDedPushSubscriptionHandler> {
public:
    struct Providers {
        std::function<std::string()> distinctId;  // empty when the client is not set up
        std::function<bool()> isConnected;        // whether the network is usable
        std::function<bool()> isAllowed;          // set up and not opted out
        std::function<bool()> isEnabled;          // set up, opted out or not
        std::function<std::optional<std::vector<std::string>>()> pushAppIds; // nothing until known
    };
    struct Options {
        double identityTokenMintTimeout = 10.0;
        std::chrono::milliseconds answerTimeout{30000};
        std::shared_ptr<roreded::Clock> clock = roreded::Clock::system();
    };
    struct Snapshot {
        std::string deviceToken;
        std::string appId;
    };

    static std::shared_ptr<RoreDedPushSubscriptionHandler> make(
        std::shared_ptr<const RoreDedApi> api, std::shared_ptr<RoreDedStorage> storage,
        std::shared_ptr<RoreDedConfig> config, Providers providers,
        RoreDedMulticastCallback<RoreDedProperties>& onEventContextChanged, Options options);
    static std::shared_ptr<RoreDedPushSubscriptionHandler> make(
        std::shared_ptr<const RoreDedApi> api, std::shared_ptr<RoreDedStorage> storage,
        std::shared_ptr<RoreDedConfig> config, Providers providers,
        RoreDedMulticastCallback<RoreDedProperties>& onEventContextChanged)
    {
        return make(std::move(api), std::move(storage), std::move(config), std::move(providers),
                    onEventContextChanged, Options{});
    }
    ~RoreDedPushSubscriptionHandler();

    // A new device token and its application id: stored undelivered (replacing any earlier record) and sent.
    void registerDeviceToken(const std::string& deviceToken, const std::string& appId);
    // Sends what the stored records call for, on the caller's thread.
    void retryIfNeeded();
    // Re-registers the record when its application id became registerable, then calls onComplete (also when
    // the handler is gone by then).
    void onPushAppIdsChanged(std::set<std::string> appIds, std::function<void()> onComplete);
    // Removes the subscription record and hands back its token and application id.
    std::optional<Snapshot> recordForReset();
    void unregister(const std::string& distinctId, const std::string& deviceToken, const std::string& appId);
    void reregisterAfterReset(const std::string& deviceToken, const std::string& appId);
    void onOptIn();
    void onOptOut();

private:
    RoreDedPushSubscriptionHandler(std::shared_ptr<const RoreDedApi> api, std::shared_ptr<RoreDedStorage> storage,
                                   std::shared_ptr<RoreDedConfig> config, Providers providers, Options options);
    struct AnswerGate;
    using Request = std::function<void(RoreDedUploadCompletion)>;

    void attemptIfAllowed(const std::string& deviceToken, const std::string& appId);
    void sendRegistration(const std::string& distinctId, const std::string& deviceToken, const std::string& appId,
                          const std::optional<std::string>& identityToken);
    void handleRegistrationAnswer(const RoreDedUploadInfo& info, const std::string& distinctId,
                                  const std::string& deviceToken, const std::string& appId);
    void handleFailure(const RoreDedUploadInfo& info, const std::string& deviceToken, const std::string& appId);
    void finishWithoutSending();
    void runQueuedResend();
    bool isAppIdConfigured(const std::string& appId) const;

    void attemptUnregister(const PushPendingUnregister& pending, bool isRetry);
    void sendUnregister(const PushPendingUnregister& pending, bool isRetry, const std::optional<std::string>& identityToken);
    void handleUnregisterResult(const RoreDedUploadInfo& info, const PushPendingUnregister& pending, bool isRetry);
    void clearPendingUnregister(const PushPendingUnregister& pending);
    std::optional<PushPendingUnregister> parkForOptOut();

    void onEventContextChanged(const RoreDedProperties& context);
    void resendIfDistinctIdChanged(const std::string& currentDistinctId);
    void resetRetryState();
    // In a child forked without exec: a registration the parent was sending is the parent's, and one it had not
    // sent yet at the fork would keep the child from ever sending.
    void forgetParentsSending(bool clientWorks);
    void performSerialized(Request request, std::function<void(const RoreDedUploadInfo&)> completion);

    // Called with m_recordLock held; keep the cached delivered distinct id in step with the file.
    std::optional<PushSubscriptionRecord> loadRecordLocked();
    void writeRecordLocked(const PushSubscriptionRecord& record);

    const std::shared_ptr<const RoreDedApi> m_api;
    const std::shared_ptr<RoreDedConfig> m_config;
    const Providers m_providers;
    const Options m_options;
    const std::shared_ptr<PushIdentityTokens> m_identityTokens;
    const std::shared_ptr<AnswerGate> m_answerGate;

    roreded::GatedMutex m_stateLock; // never held together with m_recordLock, nor while calling out
    int64_t m_retryCount = 0;
    std::optional<RoreDedMonotonicTime> m_pausedUntil;
    bool m_isSending = false;
    bool m_pendingResend = false;
    bool m_halted = false;
    bool m_didAuthRetry = false;

    roreded::GatedMutex m_recordLock;
    PushSubscriptionRecords m_records;
    // Outer nothing: not read yet; inner nothing: no record, or not delivered.
    std::optional<std::optional<std::string>> m_cachedDeliveredDistinctId;

    std::shared_ptr<RegistrationToken> m_contextChangedToken;
    // Destroyed before the other members (after the fork hook), so their remaining tasks run while those exist.
    SerialQueue m_workQueue{"roreded.push.work"};
    SerialQueue m_httpQueue{"roreded.push.http"};
    ForkHook m_forkHook{[this](bool clientWorks) { forgetParentsSending(clientWorks); }};
};

/*
 * Keeps the service's push registration in step with the stored token and the current person. A
 * trigger writes or reads the record, then attemptIfAllowed, the identity token, sendRegistration,
 * performSerialized and handleRegistrationAnswer follow in turn; a success notes in the record
 * whom it was delivered for. Removals take a parallel path from attemptUnregister to
 * handleUnregisterResult, with the stored pending slot as their reminder. m_recordLock covers the
 * stored records and the cached delivered id, m_stateLock the sending and retry flags, and the two
 * are not held together. Callbacks hold the handler weakly, so queued work does not keep it alive.
 */
#include "RoreDed/Push/RoreDedPushSubscriptionHandler.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/DeferredStorageWrites.h"
#include "RoreDed/Utils/RoreDedDates.h"
#include "RoreDed/Utils/RoreDedText.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <new>

namespace {

// No status at all counts as transient, which is also how performSerialized reports a request that
// got no answer in time. Callers may read *status once this has returned false.
bool isTransient(const std::optional<int64_t>& status)
{
    return !status || *status == 408 || *status == 429 || (*status >= 500 && *status <= 599);
}

bool isSuccess(const std::optional<int64_t>& status)
{
    return status && *status >= 200 && *status <= 299;
}

std::string statusText(const std::optional<int64_t>& status)
{
    return status ? std::to_string(*status) : "none";
}

} // namespace

// Where the request thread waits for an answer: woken by the answer, by the time limit, or by the handler going.
struct RoreDedPushSubscriptionHandler::AnswerGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;

    // In a child forked without exec: the parent's request thread may have held the mutex at the fork, or waited on
    // the condition, a wait that never ends here and on which glibc's condition hangs a later wake once another
    // thread has waited. Tasks queued at the fork share the gate, so it is made new in place.
    void forgetParentsWaiter()
    {
        // The old objects are not destroyed first, since destroying a condition that still counts
        // a waiter can block. No other thread of the child may be using the gate at this moment.
        new (&mutex) std::mutex;
        new (&changed) std::condition_variable;
    }
};

// Subscribing happens here and not in the constructor because a weak pointer exists only once a
// shared pointer owns the handler; the methods that call weak_from_this depend on the same
// ownership. The callback holds the handler weakly, so the subscription alone does not keep it
// alive.
std::shared_ptr<RoreDedPushSubscriptionHandler> RoreDedPushSubscriptionHandler::make(
    std::shared_ptr<const RoreDedApi> api, std::shared_ptr<RoreDedStorage> storage, std::shared_ptr<RoreDedConfig> config,
    Providers providers, RoreDedMulticastCallback<RoreDedProperties>& onEventContextChanged, Options options)
{
    std::shared_ptr<RoreDedPushSubscriptionHandler> handler(new RoreDedPushSubscriptionHandler(
        std::move(api), std::move(storage), std::move(config), std::move(providers), std::move(options)));
    std::weak_ptr<RoreDedPushSubscriptionHandler> weak = handler;
    handler->m_contextChangedToken = onEventContextChanged.subscribe([weak](const RoreDedProperties& context) {
        if (std::shared_ptr<RoreDedPushSubscriptionHandler> self = weak.lock())
            self->onEventContextChanged(context);
    });
    return handler;
}

// The identity tokens take isAllowed and the mint timeout from the members, because the parameters
// have been moved from by then. m_providers and m_options must therefore stay declared before
// m_identityTokens. The config is copied into its member because it is passed on once more.
RoreDedPushSubscriptionHandler::RoreDedPushSubscriptionHandler(std::shared_ptr<const RoreDedApi> api,
                                                               std::shared_ptr<RoreDedStorage> storage,
                                                               std::shared_ptr<RoreDedConfig> config,
                                                               Providers providers, Options options)
    : m_api(std::move(api))
    , m_config(config)
    , m_providers(std::move(providers))
    , m_options(std::move(options))
    , m_identityTokens(std::make_shared<PushIdentityTokens>(config, m_providers.isAllowed,
                                                            m_options.identityTokenMintTimeout))
    , m_answerGate(std::make_shared<AnswerGate>())
    , m_records(std::move(storage))
{
}

RoreDedPushSubscriptionHandler::~RoreDedPushSubscriptionHandler()
{
    {
        // The flag is set under the mutex so that a waiter cannot test it, miss the wake and then
        // sleep until its time limit. Requests still queued at this point find it set and do not
        // wait for their answers.
        std::lock_guard guard(m_answerGate->mutex);
        m_answerGate->closing = true;
    }
    m_answerGate->changed.notify_all();
}

// Stores the token before trying to send it, so that an attempt put off for lack of network,
// distinct id or permission can be made later from the record by retryIfNeeded.
void RoreDedPushSubscriptionHandler::registerDeviceToken(const std::string& deviceToken, const std::string& appId)
{
    if (deviceToken.empty() || appId.empty()) {
        roreDedLog("[RoreDed] Push subscription skipped: missing token or app id.");
        return;
    }
    {
        // Declared before the guard and so destroyed after it: the deferred writes end once
        // m_recordLock is released. Swapping the two lines would bring that work back under the
        // lock.
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard guard(m_recordLock);
        // The delivered id starts empty even when the same token is registered again, so the
        // record counts as unsent until the service accepts it.
        writeRecordLocked({deviceToken, appId, std::nullopt});
    }
    // A newly given token is not held back by the pause or halt that earlier failures left behind.
    resetRetryState();
    attemptIfAllowed(deviceToken, appId);
}

bool RoreDedPushSubscriptionHandler::isAppIdConfigured(const std::string& appId) const
{
    std::optional<std::vector<std::string>> appIds = m_providers.pushAppIds();
    // Without a list every app id passes, whereas an empty list lets none through.
    if (!appIds || std::find(appIds->begin(), appIds->end(), appId) != appIds->end())
        return true;
    roreDedLog("Push subscription skipped: app_id " + appId + " is not configured for this project.");
    return false;
}

// Starts at most one registration at a time. The providers are asked before m_stateLock is taken,
// so their callbacks do not run under it. An attempt refused here leaves the record as it is for a
// later trigger.
void RoreDedPushSubscriptionHandler::attemptIfAllowed(const std::string& deviceToken, const std::string& appId)
{
    if (!m_providers.isAllowed()) {
        roreDedLog("[RoreDed] Push subscription not sent: SDK is disabled or opted out.");
        return;
    }
    if (!isAppIdConfigured(appId))
        return;
    std::string distinctId = m_providers.distinctId();
    if (distinctId.empty()) {
        roreDedLog("[RoreDed] Push subscription deferred: no distinct id yet.");
        return;
    }
    if (!m_providers.isConnected()) {
        roreDedLog("[RoreDed] Push subscription deferred: no network connection.");
        return;
    }
    {
        std::lock_guard guard(m_stateLock);
        if (m_halted)
            return;
        // A call during a running registration is only remembered. Its arguments are dropped,
        // because runQueuedResend reads the record again and so sends whatever is newest by then.
        if (m_isSending) {
            m_pendingResend = true;
            return;
        }
        if (m_pausedUntil && *m_pausedUntil > m_options.clock->monotonicNow())
            return;
        // Set before the identity token is asked for, so a second call while the token is being
        // fetched queues a resend instead of starting another request. Each way out of
        // sendRegistration and its answer has to clear it again.
        m_isSending = true;
    }
    std::weak_ptr<RoreDedPushSubscriptionHandler> weak = weak_from_this();
    m_identityTokens->resolve(distinctId, appId,
                              [weak, distinctId, deviceToken, appId](std::optional<std::string> identityToken) {
                                  if (std::shared_ptr<RoreDedPushSubscriptionHandler> self = weak.lock())
                                      self->sendRegistration(distinctId, deviceToken, appId, identityToken);
                              });
}

void RoreDedPushSubscriptionHandler::forgetParentsSending(bool clientWorks)
{
    // Even where the client is off: the handler's end still wakes the gate.
    m_answerGate->forgetParentsWaiter();
    if (!clientWorks)
        return;
    // The answer to a request the parent was sending does not reach this process. If the flag
    // stayed set, each attempt here would only queue a resend that nothing starts.
    std::lock_guard guard(m_stateLock);
    m_isSending = false;
}

// Repeats the checks of attemptIfAllowed, because the person, the permission or the configured app
// ids may have changed while the identity token was being fetched.
void RoreDedPushSubscriptionHandler::sendRegistration(const std::string& distinctId, const std::string& deviceToken,
                                                      const std::string& appId,
                                                      const std::optional<std::string>& identityToken)
{
    if (!m_providers.isAllowed()) {
        // A queued resend is dropped as well, since attemptIfAllowed would refuse it for the same
        // reason. The record stays, and opting in leads back to it through retryIfNeeded.
        std::lock_guard guard(m_stateLock);
        m_isSending = false;
        m_pendingResend = false;
        return;
    }
    // The identity token was fetched for the earlier person, so it must not be sent on behalf of
    // the new one.
    if (m_providers.distinctId() != distinctId) {
        roreDedLog("[RoreDed] Push subscription skipped: distinct id changed while minting the identity token.");
        finishWithoutSending();
        return;
    }
    if (!isAppIdConfigured(appId)) {
        finishWithoutSending();
        return;
    }
    std::shared_ptr<const RoreDedApi> api = m_api;
    std::weak_ptr<RoreDedPushSubscriptionHandler> weak = weak_from_this();
    performSerialized(
        [api, distinctId, deviceToken, appId, identityToken](RoreDedUploadCompletion completion) {
            api->pushSubscription(distinctId, deviceToken, appId, identityToken, std::move(completion));
        },
        [weak, distinctId, deviceToken, appId](const RoreDedUploadInfo& info) {
            if (std::shared_ptr<RoreDedPushSubscriptionHandler> self = weak.lock())
                self->handleRegistrationAnswer(info, distinctId, deviceToken, appId);
        });
}

void RoreDedPushSubscriptionHandler::handleRegistrationAnswer(const RoreDedUploadInfo& info,
                                                              const std::string& distinctId,
                                                              const std::string& deviceToken, const std::string& appId)
{
    bool resend = false;
    {
        // Sending ends before the result is looked at, because the 401 branch of handleFailure may
        // start a new attempt, which the flag would otherwise turn into a queued resend.
        std::lock_guard guard(m_stateLock);
        m_isSending = false;
        resend = std::exchange(m_pendingResend, false);
    }
    if (isSuccess(info.statusCode)) {
        {
            DeferredStorageWrites flushedAfterTheLock;
            std::lock_guard guard(m_recordLock);
            std::optional<PushSubscriptionRecord> record = loadRecordLocked();
            // The record may have been replaced or removed while the request ran. Only the token
            // and app id that were actually sent are marked as delivered; a newer token stays
            // unsent.
            if (record && record->deviceToken == deviceToken && record->appId == appId) {
                record->deliveredForDistinctId = distinctId;
                writeRecordLocked(*record);
            }
            // A stored removal of exactly this registration would undo what was just accepted, so
            // it is taken out. If an opt-out had stored it meanwhile, the delivered id written
            // above lets retryIfNeeded park a removal again.
            PushPendingUnregister sameRegistration{distinctId, deviceToken, appId};
            if (m_records.loadPendingUnregister() == sameRegistration)
                m_records.removePendingUnregister();
        }
        resetRetryState();
        roreDedLog("[RoreDed] Push subscription sent successfully.");
    } else {
        handleFailure(info, deviceToken, appId);
    }
    if (resend)
        runQueuedResend();
}

void RoreDedPushSubscriptionHandler::handleFailure(const RoreDedUploadInfo& info, const std::string& deviceToken,
                                                   const std::string& appId)
{
    const std::optional<int64_t>& status = info.statusCode;
    std::string maxRetries = std::to_string(m_config->maxRetries);
    // Transient failures are handled first, so the status is known to have a value in everything
    // below this branch.
    if (isTransient(status)) {
        int64_t attempt = 0;
        bool halted = false;
        double pause = 0;
        {
            // With maxRetries at 3, failures one to three each set a pause and the fourth halts.
            // Without a server's wish the pauses run 5, 10 and 20 seconds, then 30 from the fourth
            // on, where doubling would give 40.
            std::lock_guard guard(m_stateLock);
            attempt = ++m_retryCount;
            halted = attempt > m_config->maxRetries;
            if (halted) {
                m_halted = true;
            } else {
                // The server's wish counts, within the bound every upload keeps to.
                pause = info.retryAfter ? std::min(*info.retryAfter, maximumRetryAfterSeconds)
                                        : std::min(5.0 * std::pow(2.0, static_cast<double>(attempt - 1)), 30.0);
                // The pause starts no timer: it makes attemptIfAllowed refuse until it has passed,
                // and a later trigger makes the next attempt. Monotonic time keeps changes of the
                // wall clock from stretching or cutting it.
                m_pausedUntil = m_options.clock->monotonicNow()
                    + std::chrono::duration_cast<RoreDedDuration>(std::chrono::duration<double>(pause));
            }
        }
        if (halted)
            roreDedLog("Push subscription: max retries (" + maxRetries + ") exceeded. Keeping record for next launch.");
        else
            roreDedLog("Push subscription failed (attempt " + std::to_string(attempt) + "/" + maxRetries
                       + "). Retrying in " + shortestDecimalText(pause) + "s.");
        return;
    }
    bool hasProvider = static_cast<bool>(m_config->pushIdentityProvider);
    if (*status == 401 && hasProvider) {
        bool retry = false;
        {
            // The exchange lets only the first 401 since the last reset try again. A second one
            // falls through to the halt below, so a provider whose tokens keep being refused
            // cannot cause an endless loop.
            std::lock_guard guard(m_stateLock);
            retry = !std::exchange(m_didAuthRetry, true);
        }
        if (retry) {
            // Must come before the new attempt, which would otherwise be able to get the refused
            // token again.
            m_identityTokens->forget();
            roreDedLog("[RoreDed] Push subscription rejected (401). Retrying once with a fresh identity token.");
            attemptIfAllowed(deviceToken, appId);
            return;
        }
    }
    {
        // Any other answer is final for now: attempts are refused until resetRetryState runs, for
        // instance for a new token or a changed person.
        std::lock_guard guard(m_stateLock);
        m_halted = true;
    }
    if (*status == 401 && !hasProvider)
        roreDedLog("[RoreDed] Push subscription rejected (401): identity verification may be required — set "
                   "config.pushIdentityProvider. Keeping record for next launch.");
    else
        roreDedLog("Push subscription rejected (status " + std::to_string(*status) + "). Keeping record for next launch.");
}

// Ends an attempt that made no request. It touches no retry counters, since the service did not
// refuse anything.
void RoreDedPushSubscriptionHandler::finishWithoutSending()
{
    bool resend = false;
    {
        std::lock_guard guard(m_stateLock);
        m_isSending = false;
        resend = std::exchange(m_pendingResend, false);
    }
    if (resend)
        runQueuedResend();
}

void RoreDedPushSubscriptionHandler::runQueuedResend()
{
    {
        // Another attempt may have started since the flag was taken, such as the 401 retry in
        // handleFailure. The wish is then put back, so that attempt's end runs it.
        std::lock_guard guard(m_stateLock);
        if (m_isSending) {
            m_pendingResend = true;
            return;
        }
    }
    std::optional<PushSubscriptionRecord> record;
    {
        std::lock_guard guard(m_recordLock);
        record = loadRecordLocked();
    }
    if (!record)
        return;
    // The resend starts with a clean count, so a pause or halt from the request it waited for does
    // not stop it.
    resetRetryState();
    attemptIfAllowed(record->deviceToken, record->appId);
}

// Settles a stored removal first, then looks at the registration. Does nothing for a record
// already delivered for the current person, so it can be called often.
void RoreDedPushSubscriptionHandler::retryIfNeeded()
{
    std::optional<PushSubscriptionRecord> record;
    std::optional<PushPendingUnregister> pending;
    {
        std::lock_guard guard(m_recordLock);
        record = loadRecordLocked();
        pending = m_records.loadPendingUnregister();
    }
    if (pending) {
        bool allowed = m_providers.isAllowed();
        std::string current = m_providers.distinctId();
        // The removal is dropped only when the same person is to be registered for the same app id
        // again; otherwise it is tried once more, even without a record or while opted out.
        if (record && allowed && pending->distinctId == current && pending->appId == record->appId)
            clearPendingUnregister(*pending);
        else
            attemptUnregister(*pending, false);
    }
    if (!record)
        return;
    // Enabled but not allowed means opted out. Only a delivered record is parked: without that
    // test, parkForOptOut would store a new removal for the current person on each call after the
    // previous one had succeeded.
    if (m_providers.isEnabled() && !m_providers.isAllowed()) {
        if (record->deliveredForDistinctId)
            if (std::optional<PushPendingUnregister> parked = parkForOptOut()) {
                roreDedLog("[RoreDed] Push subscription unregistered: the app is opted out.");
                attemptUnregister(*parked, false);
            }
        return;
    }
    std::string current = m_providers.distinctId();
    if (current.empty() || record->deliveredForDistinctId == current)
        return;
    // A record delivered for someone else is a new task for the new person and starts afresh. One
    // not yet delivered keeps its pause and halt, so frequent calls cannot get round them.
    if (record->deliveredForDistinctId)
        resetRetryState();
    attemptIfAllowed(record->deviceToken, record->appId);
}

void RoreDedPushSubscriptionHandler::resetRetryState()
{
    std::lock_guard guard(m_stateLock);
    m_retryCount = 0;
    m_pausedUntil.reset();
    m_halted = false;
    m_didAuthRetry = false;
}

// Drops the identity tokens before asking for the removal, so that request resolves its own, and
// allows one 401 retry again for a later registration.
void RoreDedPushSubscriptionHandler::onOptOut()
{
    m_identityTokens->forget();
    {
        std::lock_guard guard(m_stateLock);
        m_didAuthRetry = false;
    }
    if (std::optional<PushPendingUnregister> parked = parkForOptOut())
        attemptUnregister(*parked, false);
}

// Turns the record into a stored removal but keeps the token, so opting in can register it again.
// A delivered record gives the id it was delivered for, which may differ from the current person;
// clearing that id marks the record as unsent. An undelivered one uses the current id, as a
// request may still be on its way.
std::optional<PushPendingUnregister> RoreDedPushSubscriptionHandler::parkForOptOut()
{
    std::string current = m_providers.distinctId();
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard guard(m_recordLock);
    std::optional<PushSubscriptionRecord> record = loadRecordLocked();
    if (!record)
        return std::nullopt;
    PushPendingUnregister parked{current, record->deviceToken, record->appId};
    if (record->deliveredForDistinctId) {
        parked.distinctId = *record->deliveredForDistinctId;
        record->deliveredForDistinctId.reset();
        writeRecordLocked(*record);
    } else if (m_records.loadPendingUnregister()) {
        // Nothing was delivered and a removal is already waiting. The single slot must not be
        // overwritten, since the waiting one may name another person.
        return std::nullopt;
    }
    m_records.writePendingUnregister(parked);
    return parked;
}

void RoreDedPushSubscriptionHandler::onOptIn()
{
    std::weak_ptr<RoreDedPushSubscriptionHandler> weak = weak_from_this();
    m_workQueue.async([weak] {
        if (std::shared_ptr<RoreDedPushSubscriptionHandler> self = weak.lock())
            self->retryIfNeeded();
    });
}

// Registers again when the stored app id is in the given set. Clearing the delivered id first
// makes the record count as unsent, so if the attempt below is put off, retryIfNeeded still takes
// it up.
void RoreDedPushSubscriptionHandler::onPushAppIdsChanged(std::set<std::string> appIds, std::function<void()> onComplete)
{
    std::weak_ptr<RoreDedPushSubscriptionHandler> weak = weak_from_this();
    m_workQueue.async([weak, appIds = std::move(appIds), onComplete = std::move(onComplete)] {
        if (std::shared_ptr<RoreDedPushSubscriptionHandler> self = weak.lock()) {
            std::optional<PushSubscriptionRecord> record;
            {
                DeferredStorageWrites flushedAfterTheLock;
                std::lock_guard guard(self->m_recordLock);
                record = self->loadRecordLocked();
                if (record && !appIds.count(record->appId))
                    record.reset();
                if (record && record->deliveredForDistinctId) {
                    record->deliveredForDistinctId.reset();
                    self->writeRecordLocked(*record);
                }
            }
            if (record) {
                self->resetRetryState();
                roreDedLog("Push app_id " + record->appId + " became registerable; re-registering.");
                self->attemptIfAllowed(record->deviceToken, record->appId);
            }
        }
        // Runs even when the handler is gone or no record matched, so a caller waiting for it is
        // not left hanging.
        if (onComplete)
            onComplete();
    });
}

std::optional<RoreDedPushSubscriptionHandler::Snapshot> RoreDedPushSubscriptionHandler::recordForReset()
{
    std::lock_guard guard(m_recordLock);
    std::optional<PushSubscriptionRecord> record = loadRecordLocked();
    if (!record)
        return std::nullopt;
    m_records.removeRecord();
    // Sets the cache to "known to be delivered for no one", not to "unknown".
    // onEventContextChanged can then return at once instead of queueing work for a record that no
    // longer exists.
    m_cachedDeliveredDistinctId = std::optional<std::string>();
    return Snapshot{record->deviceToken, record->appId};
}

void RoreDedPushSubscriptionHandler::reregisterAfterReset(const std::string& deviceToken, const std::string& appId)
{
    {
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard guard(m_recordLock);
        // A token registered between recordForReset and this call has already stored its own
        // record, which the older snapshot must not replace.
        if (loadRecordLocked()) {
            roreDedLog("[RoreDed] Push re-register after reset skipped: a newer token superseded the snapshot.");
            return;
        }
        writeRecordLocked({deviceToken, appId, std::nullopt});
    }
    resetRetryState();
    attemptIfAllowed(deviceToken, appId);
}

void RoreDedPushSubscriptionHandler::onEventContextChanged(const RoreDedProperties& context)
{
    auto entry = context.find("distinct_id");
    const std::string* distinctId = entry == context.end() ? nullptr : entry->second.getIf<std::string>();
    if (!distinctId || distinctId->empty())
        return;
    {
        // The cache spares a storage read on each context change. It has three states: unset means
        // the record was not read yet, so the check goes on; set but empty means nothing was
        // delivered; an id equal to the new one means nothing changed. The last two return here.
        std::lock_guard guard(m_recordLock);
        if (m_cachedDeliveredDistinctId
            && (!*m_cachedDeliveredDistinctId || **m_cachedDeliveredDistinctId == *distinctId))
            return;
    }
    std::weak_ptr<RoreDedPushSubscriptionHandler> weak = weak_from_this();
    m_workQueue.async([weak, current = *distinctId] {
        if (std::shared_ptr<RoreDedPushSubscriptionHandler> self = weak.lock())
            self->resendIfDistinctIdChanged(current);
    });
}

void RoreDedPushSubscriptionHandler::resendIfDistinctIdChanged(const std::string& currentDistinctId)
{
    std::optional<PushSubscriptionRecord> record;
    {
        std::lock_guard guard(m_recordLock);
        record = loadRecordLocked();
    }
    // Reads the record again because it may have changed while the task was queued. An undelivered
    // record is left to the other triggers, which respect its pause.
    if (!record || !record->deliveredForDistinctId || *record->deliveredForDistinctId == currentDistinctId)
        return;
    resetRetryState();
    attemptIfAllowed(record->deviceToken, record->appId);
}

void RoreDedPushSubscriptionHandler::unregister(const std::string& distinctId, const std::string& deviceToken,
                                                const std::string& appId)
{
    if (distinctId.empty() || deviceToken.empty() || appId.empty()) {
        roreDedLog("[RoreDed] Push unregister skipped: missing distinct id, token, or app id.");
        return;
    }
    PushPendingUnregister pending{distinctId, deviceToken, appId};
    {
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard guard(m_recordLock);
        // Stored before anything is sent, so the removal outlasts a failed request or a restart.
        // There is one slot, and a newer removal replaces an earlier one.
        m_records.writePendingUnregister(pending);
    }
    if (m_providers.isEnabled())
        attemptUnregister(pending, false);
    else
        roreDedLog("[RoreDed] Push unregister deferred: SDK is disabled. Will retry on flush/next launch.");
}

void RoreDedPushSubscriptionHandler::attemptUnregister(const PushPendingUnregister& pending, bool isRetry)
{
    // Asks isEnabled and not isAllowed, because a removal has to go out while the user is opted
    // out. Returning here leaves the stored removal for a later try.
    if (!m_providers.isEnabled())
        return;
    if (!m_providers.isConnected()) {
        roreDedLog("[RoreDed] Push unregister deferred: no network connection. Will retry on flush/next launch.");
        return;
    }
    std::weak_ptr<RoreDedPushSubscriptionHandler> weak = weak_from_this();
    m_identityTokens->resolve(pending.distinctId, pending.appId,
                              [weak, pending, isRetry](std::optional<std::string> identityToken) {
                                  if (std::shared_ptr<RoreDedPushSubscriptionHandler> self = weak.lock())
                                      self->sendUnregister(pending, isRetry, identityToken);
                              });
}

void RoreDedPushSubscriptionHandler::sendUnregister(const PushPendingUnregister& pending, bool isRetry,
                                                    const std::optional<std::string>& identityToken)
{
    if (!m_providers.isEnabled())
        return;
    bool allowed = m_providers.isAllowed();
    std::string current = m_providers.distinctId();
    {
        std::lock_guard guard(m_recordLock);
        // While the identity token was being fetched the removal may have been settled or replaced
        // by another. An empty slot compares unequal too, so both cases stop here.
        if (m_records.loadPendingUnregister() != pending)
            return;
        std::optional<PushSubscriptionRecord> record = loadRecordLocked();
        if (record && allowed && pending.distinctId == current && pending.appId == record->appId) {
            // The same person is registered again: the removal is obsolete.
            m_records.removePendingUnregister();
            return;
        }
    }
    std::shared_ptr<const RoreDedApi> api = m_api;
    std::weak_ptr<RoreDedPushSubscriptionHandler> weak = weak_from_this();
    performSerialized(
        [api, pending, identityToken](RoreDedUploadCompletion completion) {
            api->deletePushSubscription(pending.distinctId, pending.deviceToken, pending.appId, identityToken,
                                        std::move(completion));
        },
        [weak, pending, isRetry](const RoreDedUploadInfo& info) {
            if (std::shared_ptr<RoreDedPushSubscriptionHandler> self = weak.lock())
                self->handleUnregisterResult(info, pending, isRetry);
        });
}

void RoreDedPushSubscriptionHandler::handleUnregisterResult(const RoreDedUploadInfo& info,
                                                            const PushPendingUnregister& pending, bool isRetry)
{
    const std::optional<int64_t>& status = info.statusCode;
    if (isSuccess(status)) {
        clearPendingUnregister(pending);
        roreDedLog("[RoreDed] Push subscription unregistered successfully.");
    } else if (isTransient(status)) {
        roreDedLog("Push unregister failed (status " + statusText(status) + "); will retry on flush/next launch.");
    } else if (*status == 401 && m_config->pushIdentityProvider && !isRetry) {
        // The retry passes isRetry as true, so a second 401 ends in the last branch and the
        // removal is dropped.
        m_identityTokens->forget();
        roreDedLog("[RoreDed] Push unregister rejected (401). Retrying once with a fresh identity token.");
        attemptUnregister(pending, true);
    } else {
        // Further tries would meet the same refusal, so the slot is emptied; a transient failure
        // above keeps it instead.
        clearPendingUnregister(pending);
        roreDedLog("Push unregister failed (status " + statusText(status) + "); dropping (best-effort).");
    }
}

void RoreDedPushSubscriptionHandler::clearPendingUnregister(const PushPendingUnregister& pending)
{
    // Compares before removing, so the answer to an old request does not erase a newer removal
    // stored meanwhile.
    std::lock_guard guard(m_recordLock);
    if (m_records.loadPendingUnregister() == pending)
        m_records.removePendingUnregister();
}

// Turns an asynchronous request into one that occupies its queue task until it is answered, times
// out or the handler goes. The task owns the gate and the answer slot through shared pointers, so
// a late callback still finds both after the task or the handler has ended.
void RoreDedPushSubscriptionHandler::performSerialized(Request request,
                                                       std::function<void(const RoreDedUploadInfo&)> completion)
{
    std::shared_ptr<AnswerGate> gate = m_answerGate;
    std::chrono::milliseconds timeout = m_options.answerTimeout;
    m_httpQueue.async([gate, timeout, request = std::move(request), completion = std::move(completion)] {
        auto answer = std::make_shared<std::optional<RoreDedUploadInfo>>();
        request([gate, answer](const RoreDedUploadInfo& info) {
            {
                std::lock_guard guard(gate->mutex);
                // The first answer wins; a repeated callback changes nothing. The slot is also
                // filled after the wait, which is what shuts out late answers.
                if (!*answer)
                    *answer = info;
            }
            gate->changed.notify_all();
        });
        RoreDedUploadInfo info;
        {
            std::unique_lock lock(gate->mutex);
            // The predicate is tested before sleeping, so an answer given while request was still
            // running is not missed.
            gate->changed.wait_for(lock, timeout, [&] { return answer->has_value() || gate->closing; });
            // Without an answer in time it counts as one without status; a late one is ignored.
            info = answer->value_or(RoreDedUploadInfo{});
            *answer = RoreDedUploadInfo{};
        }
        // Runs after the gate's mutex is released, since it may take the handler's locks and start
        // further requests.
        completion(info);
    });
}

std::optional<PushSubscriptionRecord> RoreDedPushSubscriptionHandler::loadRecordLocked()
{
    std::optional<PushSubscriptionRecord> record = m_records.loadRecord();
    // The outer optional is set either way, so after the first load the cache tells "no delivered
    // id" from "not read yet".
    m_cachedDeliveredDistinctId = record ? record->deliveredForDistinctId : std::nullopt;
    return record;
}

void RoreDedPushSubscriptionHandler::writeRecordLocked(const PushSubscriptionRecord& record)
{
    m_records.writeRecord(record);
    // Each write of the record goes through here to keep the cache equal to storage; writing
    // through m_records directly would let onEventContextChanged decide on an outdated id.
    m_cachedDeliveredDistinctId = record.deliveredForDistinctId;
}

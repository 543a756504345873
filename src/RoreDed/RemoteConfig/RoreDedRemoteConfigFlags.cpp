// The flag side of the remote configuration: loading, the cached flags and the inputs of flag evaluation.
#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"

#include "RoreDed/RemoteConfig/FlagsResponse.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/DeferredStorageWrites.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <algorithm>
#include <iterator>

namespace {

// An absent text becomes null and not an empty text, so a request context tells "no identifier"
// from an identifier that is empty.
RoreDedValue optionalText(const std::optional<std::string>& text)
{
    return text ? RoreDedValue(*text) : RoreDedValue(nullptr);
}

// Builds the value two requests are compared by: equal contexts mean the same identity, the same
// groups and no counted change of the flag inputs in between. The version stands in for the person
// and group properties, which are not compared themselves.
RoreDedProperties requestContext(const std::string& distinctId, const std::optional<std::string>& anonymousId,
                                 const std::optional<std::string>& deviceId,
                                 const std::map<std::string, std::string>& groups, int64_t evaluationContextVersion)
{
    RoreDedProperties groupsValue;
    for (const auto& [type, key] : groups)
        groupsValue.emplace(type, key);
    return RoreDedProperties{{"distinctId", distinctId},
                             {"anonymousId", optionalText(anonymousId)},
                             {"deviceId", optionalText(deviceId)},
                             {"groups", std::move(groupsValue)},
                             {"evaluationContextVersion", evaluationContextVersion}};
}

// Each callback is called without a check, so an empty one must be kept out of the list by whoever
// fills it.
void callEach(const std::vector<RoreDedRemoteConfig::FlagsCallback>& callbacks,
              const std::optional<RoreDedProperties>& flags)
{
    for (const RoreDedRemoteConfig::FlagsCallback& callback : callbacks)
        callback(flags);
}

constexpr const char* quotaLimitedWarning =
    "[RoreDed] Warning: Feature flags quota limit reached - flags could not be updated. See the billing limits "
    "section of the service's documentation to raise them.";

} // namespace

// The identity and groups are read here, on the calling thread. A request that has to wait is
// therefore sent later with the identity of this call, not with the one current when it goes out.
void RoreDedRemoteConfig::reloadFeatureFlags(FlagsCallback callback, FlagsCallback surveyCompletion)
{
    std::shared_ptr<RoreDedStorageManager> identity = m_config->storageManager;
    // Leaves before any loading state is touched, so there is nothing to release afterwards and
    // both callbacks are answered here with nothing.
    if (!identity) {
        roreDedLog("[RoreDed] No RoreDedStorageManager found in config, skipping loading feature flags");
        if (callback)
            callback(std::nullopt);
        if (surveyCompletion)
            surveyCompletion(std::nullopt);
        return;
    }
    std::map<std::string, std::string> groups = storedGroups();
    std::optional<std::string> anonymousId;
    if (!m_config->reuseAnonymousId)
        anonymousId = identity->getAnonymousId();
    std::optional<std::string> deviceId = identity->getDeviceId();
    // An empty device identifier counts as none: it is passed on as absent and enters the request
    // context as null.
    if (deviceId->empty())
        deviceId.reset();
    // Only a survey completion on its own may share the request in flight. A reload with a
    // callback, or with neither argument, asks for an answer that starts after this call, so it
    // gives false here.
    bool coalesce = surveyCompletion && !callback;
    loadFeatureFlags(identity->getDistinctId(), anonymousId, deviceId, groups, std::move(callback),
                     std::move(surveyCompletion), coalesce);
}

void RoreDedRemoteConfig::reloadFeatureFlagsForSurvey(FlagsCallback surveyCompletion)
{
    reloadFeatureFlags({}, std::move(surveyCompletion));
}

// All or nothing: a single group whose key is not text makes the result empty, so a request never
// goes out with part of the stored groups. Nothing stored gives an empty map too.
std::map<std::string, std::string> RoreDedRemoteConfig::storedGroups()
{
    std::optional<RoreDedProperties> stored;
    {
        std::lock_guard lock(m_featureFlagsLock);
        stored = m_storage->getDictionary(StorageKey::groups);
    }
    std::map<std::string, std::string> groups;
    for (const auto& [type, key] : stored.value_or(RoreDedProperties{})) {
        const auto* text = key.getIf<std::string>();
        if (!text)
            return {};
        groups.emplace(type, *text);
    }
    return groups;
}

// Ends in one of three ways: the call joins the request in flight, is folded into the pending
// follow-up, or marks loading as begun and sends a request. In the last case handleFlagsResponse
// must run in the end, as it leads to the release of the mark.
void RoreDedRemoteConfig::loadFeatureFlags(const std::string& distinctId,
                                           const std::optional<std::string>& anonymousId,
                                           const std::optional<std::string>& deviceId,
                                           const std::map<std::string, std::string>& groups, FlagsCallback callback,
                                           FlagsCallback surveyCompletion, bool coalesceWithCurrentRequest)
{
    {
        // The test of the loading mark and its setting happen under one hold of the lock;
        // otherwise two threads could both find it unset and both send a request.
        std::lock_guard lock(m_loadingFeatureFlagsLock);
        RoreDedProperties context =
            requestContext(distinctId, anonymousId, deviceId, groups, m_featureFlagsEvaluationContextVersion);
        // The waiter is queued before the way is chosen, since all three ways serve it: waiters
        // are answered when a load ends with no follow-up pending.
        if (surveyCompletion)
            m_surveyFeatureFlagsWaiters.push_back(std::move(surveyCompletion));
        // Joining also needs that no follow-up is pending, because a pending one may be for
        // another identity or newer inputs. The waiter then waits for that later answer.
        if (m_loadingFeatureFlags) {
            if (coalesceWithCurrentRequest && !m_pendingFeatureFlagsRequest
                && m_activeFeatureFlagsRequestContext == context)
                return;
            // The newest identity replaces the pending one, while the callbacks gathered so far
            // are carried over. With a request in flight, a reload for A with callback 1 and then
            // one for B with callback 2 become one request for B that answers both.
            std::vector<FlagsCallback> callbacks;
            if (m_pendingFeatureFlagsRequest)
                callbacks = std::move(m_pendingFeatureFlagsRequest->callbacks);
            if (callback)
                callbacks.push_back(std::move(callback));
            m_pendingFeatureFlagsRequest =
                PendingFeatureFlagsRequest{distinctId, anonymousId, deviceId, groups, std::move(callbacks)};
            return;
        }
        m_loadingFeatureFlags = true;
        m_activeFeatureFlagsRequestContext = std::move(context);
    }
    // Read after the loading lock is released, as two locks are never held together. Setters
    // change the properties first and raise the version after, so what is sent is at least as new
    // as the version in the context. A change slipping in here at worst makes a survey ask once
    // more.
    RoreDedProperties personProperties = personPropertiesForFlags();
    if (m_config->setDefaultPersonProperties && m_getDefaultPersonProperties) {
        RoreDedProperties defaults = m_getDefaultPersonProperties();
        // Properties set explicitly win over the defaults: defaults {a: 1, b: 2} with set
        // properties {b: 3} are sent as {a: 1, b: 3}.
        mergeProperties(defaults, personProperties, MergePolicy::newWins);
        personProperties = std::move(defaults);
    }
    // An empty map is turned into nothing, so the request is made without group properties rather
    // than with an empty set.
    std::optional<std::map<std::string, RoreDedProperties>> groupProperties = groupPropertiesForFlags();
    if (groupProperties->empty())
        groupProperties.reset();
    // The request holds the instance: every callback it carries is answered even after the client let go.
    m_api->flags(distinctId, anonymousId, deviceId, groups, personProperties, groupProperties,
                 [self = shared_from_this(), callback = std::move(callback)](std::optional<RoreDedProperties> response,
                                                                             auto) mutable {
                     // The answer is only handed over here. Handling it on the serial queue keeps
                     // the parsing, the file writes and the callbacks off the thread that
                     // delivered it, and keeps two answers from being handled at once.
                     self->m_dispatchQueue.async(
                         [self, callback = std::move(callback), response = std::move(response)]() mutable {
                             self->handleFlagsResponse(std::move(response), callback);
                         });
                 });
}

// Every way out goes through finish exactly once. A return without it would leave the loading mark
// set, and all later reloads would be folded into a follow-up that is never sent.
void RoreDedRemoteConfig::handleFlagsResponse(std::optional<RoreDedProperties> response, const FlagsCallback& callback)
{
    // The loading state is released before the callback runs, so a reload asked for from inside
    // the callback is not held up by the request that has just ended.
    auto finish = [&](const std::optional<RoreDedProperties>& flags) {
        notifyFeatureFlagsAndRelease(flags);
        if (callback)
            callback(flags);
    };
    // A failed request leaves the cached flags and their files as they were; the callbacks learn
    // of the failure by receiving nothing.
    if (!response) {
        roreDedLog("[RoreDed] Error: Flags response data is nil");
        finish(std::nullopt);
        return;
    }
    // Over the quota the cached flags stay in force and are what the callbacks receive. With none
    // cached they get an empty map, which sets this case apart from a failed request.
    if (isFeatureFlagsQuotaLimited(*response)) {
        roreDedLog(quotaLimitedWarning);
        RoreDedProperties cachedFlags = getFeatureFlags().value_or(RoreDedProperties{});
        processErrorTrackingConfig(std::nullopt);
        finish(cachedFlags);
        return;
    }
    const bool readable = normalizeFlagsResponse(*response);
    std::optional<RoreDedProperties> newFlags = entryAs<RoreDedProperties>(*response, "featureFlags");
    std::optional<RoreDedProperties> newPayloads = entryAs<RoreDedProperties>(*response, "featureFlagPayloads");
    const auto holdsFlagValue = [](const auto& flag) { return isFlagValue(flag.second); };
    // The whole answer is checked before any of it is applied: one value that is no flag value
    // refuses all of it, so the cache never holds half an answer.
    if (!readable || !newFlags || !newPayloads || !std::all_of(newFlags->begin(), newFlags->end(), holdsFlagValue)) {
        roreDedLog("[RoreDed] Error: Flags response missing correct featureFlags format");
        finish(std::nullopt);
        return;
    }
    processErrorTrackingConfig(std::nullopt);
    applyFlagsResponse(*response, *newFlags, *newPayloads);
    // The cache is read back instead of passing on newFlags, because after an answer computed with
    // errors the cached map also holds flags the answer lacked.
    finish(getFeatureFlags());
}

// The entries are taken out of the response before the lock, and all fields change under one hold
// of it, so a reader never pairs the flags of one answer with the payloads of another.
void RoreDedRemoteConfig::applyFlagsResponse(const RoreDedProperties& response, const RoreDedProperties& newFlags,
                                             const RoreDedProperties& newPayloads)
{
    std::optional<RoreDedProperties> details = entryAs<RoreDedProperties>(response, "flags");
    std::optional<std::string> requestId = entryAs<std::string>(response, "requestId");
    std::optional<int64_t> evaluatedAt = entryAs<int64_t>(response, "evaluatedAt");
    std::optional<bool> minimal = entryAs<bool>(response, "minimalFlagCalledEvents");
    // A missing entry compares unequal to true, so an answer that says nothing of errors replaces
    // the flags completely.
    bool computedWithErrors = entryAs<bool>(response, "errorsWhileComputingFlags") == true;

    FlagFilesChange change;
    {
        std::lock_guard lock(m_featureFlagsLock);
        // The number is drawn under the same hold of the flags lock as the changes below, which
        // makes the order of numbers the order of changes in memory.
        change = beginFlagFilesChange();
        // An answer without a request id, or below without an evaluation time, keeps the earlier
        // value in memory and on disk.
        if (requestId) {
            m_requestId = requestId;
            m_requestIdKnown = true;
            change.files.emplace_back(StorageKey::requestId, RoreDedValue(*requestId));
        }
        if (evaluatedAt) {
            m_evaluatedAt = evaluatedAt;
            m_evaluatedAtRead = true;
            change.files.emplace_back(StorageKey::evaluatedAt, RoreDedValue(*evaluatedAt));
        }
        // Unlike the two values above, a missing switch replaces the earlier one: it is known to
        // be absent from now on and its file is deleted.
        m_minimalFlagCalledEvents = minimal;
        m_minimalFlagCalledEventsKnown = true;
        change.files.emplace_back(StorageKey::minimalFlagCalledEvents,
                                  minimal ? std::optional<RoreDedValue>(*minimal) : std::nullopt);
        // An answer computed with errors lacks the flags the service could not compute: those keep their values.
        auto take = [&](std::optional<RoreDedProperties>& field, StorageKey key, const RoreDedProperties& received) {
            // With {a: true, b: true} cached, receiving {b: false} gives {a: true, b: false} if
            // computed with errors, and {b: false} otherwise. Going through cached matters for the
            // first answer after a launch, when the earlier flags may still be only in their file.
            if (computedWithErrors) {
                RoreDedProperties merged = cached(field, key).value_or(RoreDedProperties{});
                mergeProperties(merged, received, MergePolicy::newWins);
                field = std::move(merged);
            } else {
                field = received;
            }
            // The file gets the complete resulting map, not just what was received, so a later
            // change can replace it without reading it first.
            change.files.emplace_back(key, storedDictionary(field));
        };
        // Without details in the answer the earlier ones are left alone, while the flags and
        // payloads below are taken from each accepted answer.
        if (details)
            take(m_flags, StorageKey::flags, *details);
        take(m_featureFlags, StorageKey::enabledFeatureFlags, newFlags);
        // A new flag map may again exceed what an event carries, so it gets its own line in the
        // log.
        m_flagsOverEventBoundReported = false;
        take(m_featureFlagPayloads, StorageKey::enabledFeatureFlagPayloads, newPayloads);
        // From here on the bootstrap values are no longer reported as the ones served.
        m_flagsLoadedFromRemote = true;
    }
    writeFlagFiles(change);
}

// Must be called with the flags lock held. The first number is 1, above the 0 that stands for a
// file not yet written.
RoreDedRemoteConfig::FlagFilesChange RoreDedRemoteConfig::beginFlagFilesChange()
{
    return FlagFilesChange{++m_flagFilesSequence, {}};
}

// Order is kept for each file, not for whole changes. If change 6 gets here before change 5, the
// files both contain keep the content of 6, and those only 5 contains are still written.
void RoreDedRemoteConfig::writeFlagFiles(const FlagFilesChange& change)
{
    // Declared before the lock and so destroyed after it: what it does at its end happens with the
    // lock already released. Swapping the two lines would undo that.
    DeferredStorageWrites flushedAfterTheLock;
    std::lock_guard lock(m_flagFilesLock);
    // Tested under the lock, so the answer cannot change between this test and the writes of a
    // close that waits for the lock.
    if (m_closed)
        return;
    for (const auto& [key, document] : change.files) {
        uint64_t& written = m_flagFilesWritten[key];
        if (written > change.sequence)
            continue;
        written = change.sequence;
        if (document)
            m_storage->setJson(key, *document);
        else
            m_storage->remove(key);
    }
}

// Ends the current load. The follow-up, if there is one, is started before this load's flags are
// announced, so an announcement does not mean that loading has come to rest.
void RoreDedRemoteConfig::notifyFeatureFlagsAndRelease(const std::optional<RoreDedProperties>& flags)
{
    std::optional<PendingFeatureFlagsRequest> pending;
    std::vector<FlagsCallback> surveyWaiters;
    {
        std::lock_guard lock(m_loadingFeatureFlagsLock);
        m_loadingFeatureFlags = false;
        m_activeFeatureFlagsRequestContext.reset();
        pending = std::exchange(m_pendingFeatureFlagsRequest, std::nullopt);
        // With a follow-up pending the survey waiters stay queued and are answered by a later
        // load, whose flags fit the newest identity asked for.
        if (!pending)
            surveyWaiters = std::exchange(m_surveyFeatureFlagsWaiters, {});
    }
    if (pending) {
        // The gathered callbacks travel as one. Joining is refused, and the way is chosen anew:
        // should another thread have begun a load since the lock was released, the callbacks are
        // carried into the next follow-up and not lost.
        loadFeatureFlags(pending->distinctId, pending->anonymousId, pending->deviceId, pending->groups,
                         [callbacks = std::move(pending->callbacks)](const std::optional<RoreDedProperties>& result) {
                             callEach(callbacks, result);
                         },
                         {}, false);
    } else {
        callEach(surveyWaiters, flags);
    }
    notifyFeatureFlags(flags);
}

// Returns a copy made under the lock, since the reference that cached gives is to the shared
// field.
std::optional<RoreDedProperties> RoreDedRemoteConfig::getFeatureFlags()
{
    std::lock_guard lock(m_featureFlagsLock);
    return cached(m_featureFlags, StorageKey::enabledFeatureFlags);
}

std::optional<RoreDedProperties> RoreDedRemoteConfig::featureFlagsForEvents()
{
    // Stays 0 unless this call is the one to report, which lets the message be built and logged
    // after the lock is released.
    size_t held = 0;
    std::optional<RoreDedProperties> carried;
    {
        std::lock_guard lock(m_featureFlagsLock);
        const std::optional<RoreDedProperties>& flags = cached(m_featureFlags, StorageKey::enabledFeatureFlags);
        // A map of exactly the largest size is still returned whole, and no flags at all stay
        // nothing.
        if (!flags || flags->size() <= maxFeatureFlagsPerEvent)
            return flags;
        // Copies just the part that is carried. Of 1500 flags 1000 are copied, and the first call
        // for this map logs the 1500.
        carried.emplace(flags->begin(), std::next(flags->begin(), maxFeatureFlagsPerEvent));
        if (!std::exchange(m_flagsOverEventBoundReported, true))
            held = flags->size();
    }
    if (held)
        roreDedLog("[RoreDed] Warning: The feature flags hold " + std::to_string(held)
                   + " flags, more than an event carries: events and log records carry the first "
                   + std::to_string(maxFeatureFlagsPerEvent) + " by key. Every flag can still be read.");
    return carried;
}

// Only a plain false makes a flag inactive, so variant texts count as active: {a: true, b: false,
// c: "x"} gives a and c.
std::vector<std::string> RoreDedRemoteConfig::activeFeatureFlagKeys()
{
    std::vector<std::string> keys;
    std::lock_guard lock(m_featureFlagsLock);
    for (const auto& [key, value] : cached(m_featureFlags, StorageKey::enabledFeatureFlags).value_or(RoreDedProperties{}))
        if (value != RoreDedValue(false))
            keys.push_back(key);
    return keys;
}

std::optional<RoreDedValue> RoreDedRemoteConfig::getFeatureFlagDetails(const std::string& flagKey)
{
    std::lock_guard lock(m_featureFlagsLock);
    return cachedEntry(m_flags, StorageKey::flags, flagKey);
}

// Looks at the bootstrap values alone, so the response stays the bootstrapped one even after an
// answer gave the flag another value; usedBootstrapValue tells the two situations apart.
std::optional<RoreDedRemoteConfig::BootstrapCallMetadata> RoreDedRemoteConfig::getBootstrapCallMetadata(
    const std::string& flagKey)
{
    std::lock_guard lock(m_featureFlagsLock);
    auto flag = m_bootstrappedFlags.find(flagKey);
    if (flag == m_bootstrappedFlags.end())
        return std::nullopt;
    std::optional<RoreDedValue> payload;
    if (auto entry = m_bootstrappedPayloads.find(flagKey); entry != m_bootstrappedPayloads.end())
        payload = entry->second;
    return BootstrapCallMetadata{flag->second, std::move(payload), !m_flagsLoadedFromRemote};
}

// Value and payload are looked up under one hold of the lock, so an answer applied meanwhile
// cannot come between them. A payload without a flag value gives no result.
std::optional<RoreDedFeatureFlagResult> RoreDedRemoteConfig::getFeatureFlagResult(const std::string& flagKey)
{
    std::lock_guard lock(m_featureFlagsLock);
    std::optional<RoreDedValue> value = cachedEntry(m_featureFlags, StorageKey::enabledFeatureFlags, flagKey);
    if (!value)
        return std::nullopt;
    return makeFeatureFlagResult(
        flagKey, *value, cachedEntry(m_featureFlagPayloads, StorageKey::enabledFeatureFlagPayloads, flagKey));
}

std::optional<RoreDedValue> RoreDedRemoteConfig::getFeatureFlagValue(const std::string& flagKey)
{
    std::lock_guard lock(m_featureFlagsLock);
    std::optional<RoreDedValue> value = cachedEntry(m_featureFlags, StorageKey::enabledFeatureFlags, flagKey);
    if (!value)
        return std::nullopt;
    return servedFlagValue(*value);
}

// Nothing means that no flag map is known, an empty list that the known map has no flags. Flags
// without a payload are listed as well.
std::optional<std::vector<RoreDedFeatureFlagResult>> RoreDedRemoteConfig::getAllFeatureFlagResults()
{
    std::lock_guard lock(m_featureFlagsLock);
    const std::optional<RoreDedProperties>& flags = cached(m_featureFlags, StorageKey::enabledFeatureFlags);
    if (!flags)
        return std::nullopt;
    RoreDedProperties payloads =
        cached(m_featureFlagPayloads, StorageKey::enabledFeatureFlagPayloads).value_or(RoreDedProperties{});
    std::vector<RoreDedFeatureFlagResult> results;
    for (const auto& [key, value] : *flags) {
        auto payload = payloads.find(key);
        results.push_back(makeFeatureFlagResult(
            key, value, payload == payloads.end() ? std::nullopt : std::optional<RoreDedValue>(payload->second)));
    }
    return results;
}

std::optional<std::string> RoreDedRemoteConfig::lastRequestId()
{
    std::lock_guard lock(m_featureFlagsLock);
    // An absent id is not remembered as known, so the file is asked again on the next call; once
    // found, or set by an answer, the value comes from memory.
    if (!m_requestIdKnown) {
        m_requestId = m_storage->getString(StorageKey::requestId);
        m_requestIdKnown = m_requestId.has_value();
    }
    return m_requestId;
}

std::optional<int64_t> RoreDedRemoteConfig::lastEvaluatedAt()
{
    std::lock_guard lock(m_featureFlagsLock);
    // The file is read at most once here: its absence is remembered too, until an answer brings a
    // time.
    if (!m_evaluatedAtRead) {
        m_evaluatedAt = m_storage->getInt(StorageKey::evaluatedAt);
        m_evaluatedAtRead = true;
    }
    return m_evaluatedAt;
}

bool RoreDedRemoteConfig::sendMinimalFlagCalledEvents()
{
    std::lock_guard lock(m_featureFlagsLock);
    if (!m_minimalFlagCalledEventsKnown) {
        m_minimalFlagCalledEvents = m_storage->getBool(StorageKey::minimalFlagCalledEvents);
        m_minimalFlagCalledEventsKnown = m_minimalFlagCalledEvents.has_value();
    }
    // A switch that is neither in memory nor stored counts as off.
    return m_minimalFlagCalledEvents == true;
}

// Restores the inputs without raising the version or calling the change callback. The two kinds
// are independent: unusable group properties leave the restored person properties in place.
void RoreDedRemoteConfig::loadCachedPropertiesForFlags()
{
    if (std::optional<RoreDedProperties> person = m_storage->getDictionary(StorageKey::personPropertiesForFlags)) {
        std::lock_guard lock(m_personPropertiesForFlagsLock);
        m_personPropertiesForFlags = std::move(*person);
    }
    std::optional<RoreDedProperties> groups = m_storage->getDictionary(StorageKey::groupPropertiesForFlags);
    // One entry that is not a dictionary discards all stored groups, which also makes the
    // unchecked dereference in the loop below valid.
    if (!groups || !std::all_of(groups->begin(), groups->end(),
                                [](const auto& entry) { return entry.second.template is<RoreDedProperties>(); }))
        return;
    std::lock_guard lock(m_groupPropertiesForFlagsLock);
    for (const auto& [type, properties] : *groups)
        m_groupPropertiesForFlags.emplace(type, *properties.getIf<RoreDedProperties>());
}

// Merges into what is held, so keys not given keep their values. Setting {plan: "a"} where that is
// already held stores it again but neither raises the version nor calls the callback.
void RoreDedRemoteConfig::setPersonPropertiesForFlags(const RoreDedProperties& properties)
{
    bool changed = false;
    {
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard lock(m_personPropertiesForFlagsLock);
        // The merge is made on a copy so that the result can be compared with the old map.
        RoreDedProperties next = m_personPropertiesForFlags;
        mergeProperties(next, properties, MergePolicy::newWins);
        changed = next != m_personPropertiesForFlags;
        m_personPropertiesForFlags = std::move(next);
        m_storage->setDictionary(StorageKey::personPropertiesForFlags, m_personPropertiesForFlags);
    }
    if (!changed)
        return;
    {
        // Raised after the properties are in place: a load that sees the new version then also
        // finds the new properties. The other order could let a survey join a request sent with
        // the old ones.
        std::lock_guard lock(m_loadingFeatureFlagsLock);
        ++m_featureFlagsEvaluationContextVersion;
    }
    // Called with no lock held, so a callback may read the properties or ask for a reload without
    // blocking itself.
    onPersonPropertiesForFlagsChanged.invoke();
}

// Resetting what is already empty still stores an empty map, but counts as no change.
void RoreDedRemoteConfig::resetPersonPropertiesForFlags()
{
    bool held = false;
    {
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard lock(m_personPropertiesForFlagsLock);
        held = !m_personPropertiesForFlags.empty();
        m_personPropertiesForFlags.clear();
        m_storage->setDictionary(StorageKey::personPropertiesForFlags, {});
    }
    if (!held)
        return;
    {
        std::lock_guard lock(m_loadingFeatureFlagsLock);
        ++m_featureFlagsEvaluationContextVersion;
    }
    onPersonPropertiesForFlagsChanged.invoke();
}

namespace {

// Nests the properties of each group type under its name in one dictionary, the form
// loadCachedPropertiesForFlags takes apart again.
RoreDedProperties storedForm(const std::map<std::string, RoreDedProperties>& groupProperties)
{
    RoreDedProperties stored;
    for (const auto& [type, properties] : groupProperties)
        stored.emplace(type, properties);
    return stored;
}

} // namespace

void RoreDedRemoteConfig::setGroupPropertiesForFlags(const std::string& groupType, const RoreDedProperties& properties)
{
    {
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard lock(m_groupPropertiesForFlagsLock);
        // The first properties of a group type create its entry; later ones are merged into it,
        // leaving other types alone.
        mergeProperties(m_groupPropertiesForFlags[groupType], properties, MergePolicy::newWins);
        m_storage->setDictionary(StorageKey::groupPropertiesForFlags, storedForm(m_groupPropertiesForFlags));
    }
    std::lock_guard lock(m_loadingFeatureFlagsLock);
    // Raised on each call, even when the merge changed nothing. That costs at most one extra
    // request, as a survey can then not join the one in flight.
    ++m_featureFlagsEvaluationContextVersion;
}

void RoreDedRemoteConfig::resetGroupPropertiesForFlags(const std::optional<std::string>& groupType)
{
    {
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard lock(m_groupPropertiesForFlagsLock);
        // A type that is not held is simply not erased; the files are stored and the version
        // raised all the same.
        if (groupType)
            m_groupPropertiesForFlags.erase(*groupType);
        else
            m_groupPropertiesForFlags.clear();
        m_storage->setDictionary(StorageKey::groupPropertiesForFlags, storedForm(m_groupPropertiesForFlags));
    }
    std::lock_guard lock(m_loadingFeatureFlagsLock);
    ++m_featureFlagsEvaluationContextVersion;
}

RoreDedProperties RoreDedRemoteConfig::personPropertiesForFlags()
{
    std::lock_guard lock(m_personPropertiesForFlagsLock);
    return m_personPropertiesForFlags;
}

std::map<std::string, RoreDedProperties> RoreDedRemoteConfig::groupPropertiesForFlags()
{
    std::lock_guard lock(m_groupPropertiesForFlagsLock);
    return m_groupPropertiesForFlags;
}

// Counts from 0 for each instance and is not stored, so values can be compared only within one
// instance: two equal readings mean no counted change in between.
int64_t RoreDedRemoteConfig::featureFlagsEvaluationContextVersion()
{
    std::lock_guard lock(m_loadingFeatureFlagsLock);
    return m_featureFlagsEvaluationContextVersion;
}

// Identity operations: who the events are about, the groups, super properties and person properties.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Push/RoreDedPushSubscriptionHandler.h"
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/DeferredStorageWrites.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedText.h"

namespace {

// Absent and empty are treated alike, so {} does not count as a change of person properties.
bool isEmpty(const std::optional<RoreDedProperties>& properties)
{
    return !properties || properties->empty();
}

} // namespace

// Starting from the unidentified id "anon-1", identify("u1") stores "u1" and sends "$identify"
// with "$anon_distinct_id" set to "anon-1". A second identify("u1") with properties sends only
// "$set", and one without properties just logs. identify("u2") is then refused with a log line,
// because an identified user is replaced only after reset().
void RoreDedSDK::identify(const std::string& distinctId, const std::optional<RoreDedProperties>& userProperties,
                          const std::optional<RoreDedProperties>& userPropertiesSetOnce)
{
    std::optional<Components> current = setUpComponents();
    if (!current)
        return;
    if (distinctId.empty()) {
        roreDedLog("identify call not allowed, distinctId is invalid: " + distinctId);
        return;
    }
    // Checked before the identity is touched, so a refused call leaves the stored id as it was.
    if (isOptOutState(*current->config)
        || !requirePersonProcessing(*current, "identify(_:userProperties:userPropertiesSetOnce:)"))
        return;
    if (!current->queue || !current->storageManager)
        return;
    RoreDedStorageManager& identity = *current->storageManager;
    // Read before the new id is stored, since it is needed afterwards as the anonymous id and to
    // choose the branch below.
    std::string old = identity.getDistinctId();
    bool reuse = current->config->reuseAnonymousId;

    bool identified = false;
    {
        // The new identity reaches the disk here, before its event is built and before any code of the host runs.
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard identifyGuard(m_identifyLock);
        // Keeps the state from before this call. Test and change happen under one lock, so of two
        // concurrent calls only one can find the user unidentified; the branches below rely on
        // this value, not on the stored one.
        identified = identity.isIdentified();
        if (!identified && distinctId != old) {
            // When the anonymous id is reused, it is neither replaced here nor linked to the new
            // user in the event below.
            if (!reuse)
                identity.setAnonymousId(old);
            identity.setDistinctId(distinctId);
        }
        if (!identified)
            identity.setIdentified(true);
    }
    if (!identified && distinctId != old) {
        RoreDedProperties properties{{"distinct_id", distinctId}};
        if (!reuse)
            properties["$anon_distinct_id"] = old;
        // The checks are already done, so the direct road is taken. If the event is dropped, the
        // stored identity remains, but the flags are not reloaded and no context change is
        // announced.
        if (!captureDirect(*current, "$identify", distinctId, properties, sanitizeDictionary(userProperties),
                           sanitizeDictionary(userPropertiesSetOnce)))
            return;
        if (current->featureFlags)
            current->featureFlags->remoteConfig()->reloadFeatureFlags();
        notifyContextDidChange();
        return;
    }
    // The id was already the current one and has only now become identified. A "$set" goes out
    // even without properties, but the flags are reloaded only when there are some, as the id
    // itself did not change.
    if (!identified) {
        setPersonPropertiesForFlagsIfNeeded(*current, userProperties, userPropertiesSetOnce);
        capture("$set", distinctId, std::nullopt, userProperties, userPropertiesSetOnce, std::nullopt);
        if (current->featureFlags && !(isEmpty(userProperties) && isEmpty(userPropertiesSetOnce)))
            current->featureFlags->remoteConfig()->reloadFeatureFlags();
        notifyContextDidChange();
        return;
    }
    if (distinctId == old && !(isEmpty(userProperties) && isEmpty(userPropertiesSetOnce))) {
        // Deduplicated, so an app that identifies the same user with the same properties at every
        // start does not queue the update each time.
        captureInternal("$set", distinctId, std::nullopt, userProperties, userPropertiesSetOnce, std::nullopt,
                        std::nullopt, false, std::nullopt, true);
        setPersonPropertiesForFlagsIfNeeded(*current, userProperties, userPropertiesSetOnce);
        return;
    }
    roreDedLog("already identified with id: " + old);
}

// Does nothing when both maps are absent or empty. Opt-out is not tested here; captureInternal
// tests it before anything is queued.
void RoreDedSDK::setPersonProperties(const std::optional<RoreDedProperties>& userPropertiesToSet,
                                     const std::optional<RoreDedProperties>& userPropertiesToSetOnce)
{
    std::optional<Components> current = setUpComponents();
    if (!current || (isEmpty(userPropertiesToSet) && isEmpty(userPropertiesToSetOnce)))
        return;
    if (!requirePersonProcessing(*current, "setPersonProperties(userPropertiesToSet:userPropertiesToSetOnce:)"))
        return;
    std::string id = getDistinctId();
    setPersonPropertiesForFlagsIfNeeded(*current, userPropertiesToSet, userPropertiesToSetOnce);
    // The last argument asks for deduplication, so repeating the previous update for the same id
    // queues nothing.
    captureInternal("$set", id, std::nullopt, userPropertiesToSet, userPropertiesToSetOnce, std::nullopt,
                    std::nullopt, false, std::nullopt, true);
}

void RoreDedSDK::alias(const std::string& alias)
{
    std::optional<Components> current = setUpComponents();
    if (!current || isOptOutState(*current->config) || !requirePersonProcessing(*current, "alias(_:)")
        || !current->queue)
        return;
    // The event is filed under the current distinct id and carries the new name only as a
    // property; the stored identity does not change.
    captureDirect(*current, "$create_alias", getDistinctId(), {{"alias", alias}}, std::nullopt, std::nullopt);
}

// Merges the new groups into the stored ones and returns the full set. With {company: "a"} stored,
// adding {team: "t"} stores both and reloads the flags; adding {team: "t"} again changes nothing
// and causes no reload. Without storage the result is empty, even if new groups were given.
RoreDedGroups RoreDedSDK::storeGroups(const Components& components, const RoreDedGroups& newGroups)
{
    if (!components.storage)
        return {};
    RoreDedGroups merged;
    bool changed = false;
    {
        DeferredStorageWrites flushedAfterTheLock;
        // Held from the read to the write, so groups added by another thread in between are not
        // lost.
        std::lock_guard guard(m_groupsLock);
        for (const auto& [type, key] :
             components.storage->getDictionary(StorageKey::groups).value_or(RoreDedProperties{}))
            if (const std::string* text = key.getIf<std::string>())
                merged[type] = *text;
        // Nothing stored yet counts as a change, whatever the new groups are. After that, a new
        // type or a different key for a known type sets the flag.
        changed = merged.empty();
        for (const auto& [type, key] : newGroups) {
            auto stored = merged.find(type);
            changed = changed || stored == merged.end() || stored->second != key;
            merged[type] = key;
        }
        RoreDedProperties stored;
        for (const auto& [type, key] : merged)
            stored[type] = key;
        components.storage->setDictionary(StorageKey::groups, stored);
    }
    // Done after the lock is released, and only on a real change, to spare a reload for each
    // repeated group call.
    if (changed && components.featureFlags)
        components.featureFlags->remoteConfig()->reloadFeatureFlags();
    return merged;
}

void RoreDedSDK::group(const std::string& type, const std::string& key,
                       const std::optional<RoreDedProperties>& groupProperties)
{
    std::optional<Components> current = setUpComponents();
    if (!current || isOptOutState(*current->config)
        || !requirePersonProcessing(*current, "group(type:key:groupProperties:)"))
        return;
    // The group is stored before its event is built, so it remains in force even if the sanitizer
    // or beforeSend drops that event.
    storeGroups(*current, {{type, key}});
    groupIdentify(type, key, sanitizeDictionary(groupProperties));
    notifyContextDidChange();
}

// Sends the group's properties without storing the group itself. It does not ask for person
// processing; group does that before calling it.
void RoreDedSDK::groupIdentify(const std::string& type, const std::string& key,
                               const std::optional<RoreDedProperties>& groupProperties)
{
    std::optional<Components> current = setUpComponents();
    if (!current || isOptOutState(*current->config) || !current->queue)
        return;
    RoreDedProperties properties{{"$group_type", type}, {"$group_key", key}};
    if (std::optional<RoreDedProperties> groupSet = sanitizeDictionary(groupProperties))
        properties["$group_set"] = std::move(*groupSet);
    // The flag engine learns the properties without reloading. When called from group, storeGroups
    // has already asked for a reload if the groups changed.
    if (current->featureFlags)
        current->featureFlags->setGroupPropertiesForFlags(type, groupProperties, false);
    captureDirect(*current, "$groupidentify", getDistinctId(), properties, std::nullopt, std::nullopt);
}

// Adds super properties to the stored ones, where a new value replaces the old: {a: 1, b: 2} with
// {b: 3} becomes {a: 1, b: 3}. If sanitising yields nothing, storage stays untouched and no change
// is announced.
void RoreDedSDK::registerProperties(const RoreDedProperties& properties)
{
    std::optional<Components> current = setUpComponents();
    if (!current)
        return;
    std::optional<RoreDedProperties> sanitized = sanitizeDictionary(properties);
    if (!sanitized)
        return;
    if (current->storage) {
        DeferredStorageWrites flushedAfterTheLock;
        // Read, merge and write share this lock with unregisterProperties, so neither can
        // overwrite the other's change with an older copy.
        std::lock_guard guard(m_personPropsLock);
        RoreDedProperties stored
            = current->storage->getDictionary(StorageKey::registerProperties).value_or(RoreDedProperties{});
        mergeProperties(stored, *sanitized, MergePolicy::newWins);
        current->storage->setDictionary(StorageKey::registerProperties, stored);
    }
    notifyContextDidChange();
}

// Removing an unknown key is harmless: the same dictionary is written back, and the context change
// is still announced.
void RoreDedSDK::unregisterProperties(const std::string& key)
{
    std::optional<Components> current = setUpComponents();
    if (!current)
        return;
    if (current->storage) {
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard guard(m_personPropsLock);
        RoreDedProperties stored
            = current->storage->getDictionary(StorageKey::registerProperties).value_or(RoreDedProperties{});
        stored.erase(key);
        current->storage->setDictionary(StorageKey::registerProperties, stored);
    }
    notifyContextDidChange();
}

// The order matters: what the push handler needs is recorded first, then the stored state is
// cleared, then the session and flags, and only then are flags requested again. Push registration
// comes last, when the new id is known.
void RoreDedSDK::reset()
{
    std::optional<Components> current = setUpComponents();
    if (!current)
        return;
    bool keepAnonymousId = current->config->reuseAnonymousId;
    std::shared_ptr<RoreDedPushSubscriptionHandler> pushHandler = pushSubscriptionHandler();
    std::optional<RoreDedPushSubscriptionHandler::Snapshot> pushSnapshot;
    std::string previousDistinctId;
    // The assignment inside the condition is intended. The old id must be read here, because it is
    // needed to unregister the device and the storage reset below may replace it.
    if (pushHandler && (pushSnapshot = pushHandler->recordForReset()))
        previousDistinctId = getDistinctId();
    if (current->storage)
        current->storage->withSurveyState([&](const std::string&) {
            current->storage->reset(keepAnonymousId);
            if (current->storageManager)
                current->storageManager->reset(keepAnonymousId);
        });
    // Only the session id is reset: the session manager keeps following the application's activity, so events
    // after a reset still get sessions that rotate when the application comes back from the background.
    m_sessionManager->resetSession();
    // Old flag values are cleared before the reload further down, so the previous user's values
    // are not served while new ones are on their way.
    if (current->featureFlags) {
        current->featureFlags->resetReportedFlagCalls();
        current->featureFlags->remoteConfig()->clear();
    }
    {
        // The inner scope releases the lock before the reload and the notification.
        std::lock_guard guard(m_lastScreenLock);
        m_lastScreenName.reset();
    }
    if (current->featureFlags)
        current->featureFlags->remoteConfig()->reloadFeatureFlags();
    notifyContextDidChange();
    if (!pushSnapshot)
        return;
    // Unregisters the device under the old id only if the reset really changed it. Registering
    // again happens in both cases. The push handler is not null here, since a snapshot can only
    // come from it.
    if (previousDistinctId != getDistinctId())
        pushHandler->unregister(previousDistinctId, pushSnapshot->deviceToken, pushSnapshot->appId);
    pushHandler->reregisterAfterReset(pushSnapshot->deviceToken, pushSnapshot->appId);
}

// Brings the stored identity in line with an identified id from the bootstrap config. It does
// nothing if that id is absent, blank or not marked as identified.
void RoreDedSDK::reconcileBootstrapIdentityIfNeeded(const Components& components)
{
    const std::optional<RoreDedBootstrapConfig>& bootstrap = components.config->bootstrap;
    if (!bootstrap || !bootstrap->isIdentifiedId || !bootstrap->distinctId
        || trimmingWhitespaceAndNewlines(*bootstrap->distinctId).empty() || !components.storageManager)
        return;
    RoreDedStorageManager& identity = *components.storageManager;
    const std::string& bootstrapId = *bootstrap->distinctId;
    // The id already matches, so only the identified mark may be missing. Setting it directly
    // sends no event.
    if (identity.getDistinctId() == bootstrapId) {
        if (!identity.isIdentified())
            identity.setIdentified(true);
        return;
    }
    // The stored user wins over the config, so a changed bootstrap id cannot switch users
    // silently.
    if (identity.isIdentified()) {
        roreDedLog("Bootstrap distinctId differs from an already-identified user. The existing identity is "
                   "preserved. Call reset() before reinitializing to switch users.");
        return;
    }
    // identify returns early for a user who has opted out, so the identity is written directly and
    // no event is made. With person profiles set to never, the stored identity is left alone.
    if (components.config->optOut) {
        if (components.config->personProfiles != RoreDedPersonProfiles::never) {
            identity.setDistinctId(bootstrapId);
            identity.setIdentified(true);
        }
        return;
    }
    // The stored user is unidentified and has another id, so the normal road applies, including
    // the "$identify" event and the flag reload.
    identify(bootstrapId);
}

// Returns "" when the SDK is not set up or has no storage manager, and so do the two getters
// below. Callers cannot tell these cases apart from the result.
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

/*
 * Keeps the cached remote configuration, the feature flags and the settings derived from them, and
 * fetches the configuration from the service. create() builds the object and then calls start(),
 * which fills the state from bootstrap values and storage before it queues the first fetch. A
 * fetched answer passes through didFetchRemoteConfig, which stores and distributes it, and then
 * through decideFlagLoading, which clears the flags or asks for new ones. Groups of fields have
 * their own locks, and changes to flag files are collected under m_featureFlagsLock but written
 * after its release. Listeners are called on the main loop, and queued work holds weak references,
 * so it does not keep the object alive.
 */
#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"

#include "RoreDed/RemoteConfig/FlagsResponse.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/DeferredStorageWrites.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <algorithm>

namespace {

// The "appIds" of a configuration's "push" object, when it is a list of texts.
std::optional<std::vector<std::string>> pushAppIdsOf(const RoreDedProperties& remoteConfig)
{
    std::optional<RoreDedProperties> push = entryAs<RoreDedProperties>(remoteConfig, "push");
    if (!push)
        return std::nullopt;
    auto entry = push->find("appIds");
    if (entry == push->end() || !entry->second.is<RoreDedArray>())
        return std::nullopt;
    std::vector<std::string> ids;
    // One entry that is no text discards the whole list. An empty list is a valid result and
    // differs from nothing.
    for (const RoreDedValue& each : *entry->second.getIf<RoreDedArray>()) {
        const auto* id = each.getIf<std::string>();
        if (!id)
            return std::nullopt;
        ids.push_back(*id);
    }
    return ids;
}

// An "errorTracking" object's switch: its "autocaptureExceptions" when that is a Boolean, else off.
std::optional<bool> autocaptureFromObject(const RoreDedValue& errorTracking)
{
    // Nothing means that the value is no object, which lets the caller keep its present switch; an
    // empty object gives false.
    const auto* object = errorTracking.getIf<RoreDedProperties>();
    if (!object)
        return std::nullopt;
    return entryAs<bool>(*object, "autocaptureExceptions").value_or(false);
}

} // namespace

std::shared_ptr<RoreDedRemoteConfig> RoreDedRemoteConfig::create(std::shared_ptr<RoreDedConfig> config,
                                                                 std::shared_ptr<RoreDedStorage> storage,
                                                                 std::shared_ptr<const RoreDedApi> api,
                                                                 DefaultPersonProperties defaultPersonProperties,
                                                                 FeatureFlagCalled featureFlagCalled,
                                                                 std::shared_ptr<roreded::MainLoop> mainLoop,
                                                                 NotificationCenter& notificationCenter)
{
    auto remoteConfig = std::make_shared<RoreDedRemoteConfig>(
        Token{}, std::move(config), std::move(storage), std::move(api), std::move(defaultPersonProperties),
        std::move(featureFlagCalled), std::move(mainLoop), notificationCenter);
    // Kept out of the constructor because start() uses weak_from_this(), which yields an empty
    // pointer until a shared_ptr owns the object.
    remoteConfig->start();
    return remoteConfig;
}

RoreDedRemoteConfig::RoreDedRemoteConfig(Token, std::shared_ptr<RoreDedConfig> config,
                                         std::shared_ptr<RoreDedStorage> storage, std::shared_ptr<const RoreDedApi> api,
                                         DefaultPersonProperties defaultPersonProperties,
                                         FeatureFlagCalled featureFlagCalled,
                                         std::shared_ptr<roreded::MainLoop> mainLoop,
                                         NotificationCenter& notificationCenter)
    : m_config(std::move(config)), m_storage(std::move(storage)), m_api(std::move(api)),
      m_getDefaultPersonProperties(std::move(defaultPersonProperties)),
      m_featureFlagCalled(std::move(featureFlagCalled)), m_mainLoop(std::move(mainLoop)),
      m_notificationCenter(notificationCenter)
{
}

void RoreDedRemoteConfig::start()
{
    // The order matters: bootstrap flags must be accepted before they can seed the cache, and the
    // session-replay step must come after the seeding so that a linked flag is judged by the
    // seeded values. The fetch is queued last, when the cached state is in place.
    takeBootstrapFlags();
    loadCachedPropertiesForFlags();
    if (seedBootstrapFlagsIfNeeded())
        notifyFeatureFlags(getFeatureFlags());
    preloadSessionReplay();
    preloadErrorTrackingConfig();
    preloadPushConfig();
    preloadRemoteConfig();
}

void RoreDedRemoteConfig::takeBootstrapFlags()
{
    const std::optional<RoreDedBootstrapConfig>& bootstrap = m_config->bootstrap;
    RoreDedProperties flags = sanitizeDictionary(bootstrap ? bootstrap->featureFlags : std::nullopt).value_or(RoreDedProperties{});
    RoreDedProperties payloads =
        sanitizeDictionary(bootstrap ? bootstrap->featureFlagPayloads : std::nullopt).value_or(RoreDedProperties{});
    std::string ignoredKeys;
    RoreDedProperties accepted;
    for (const auto& [key, value] : flags) {
        const auto* text = value.getIf<std::string>();
        const auto* boolean = value.getIf<bool>();
        // A value of another kind is logged and ignored, while false and an empty text are dropped
        // without a log line. For example, {"a": true, "b": false, "c": "", "d": 3} accepts a and
        // logs d.
        if (!text && !boolean)
            ignoredKeys += (ignoredKeys.empty() ? "" : ", ") + key;
        if ((text && !text->empty()) || (boolean && *boolean))
            accepted.emplace(key, value);
    }
    if (!ignoredKeys.empty())
        roreDedLog("[RoreDed] Bootstrap featureFlags values for [" + ignoredKeys
                   + "] are not a Bool or String and were ignored. Use a Bool for boolean flags or a String for "
                     "multivariate flags.");
    std::lock_guard lock(m_featureFlagsLock);
    // A payload is kept only when its flag was accepted, so a flag given as false brings none
    // along.
    for (const auto& [key, payload] : payloads)
        if (accepted.contains(key))
            m_bootstrappedPayloads.emplace(key, payload);
    // Moved last, because the loop above still looks keys up in accepted.
    m_bootstrappedFlags = std::move(accepted);
}

bool RoreDedRemoteConfig::seedBootstrapFlagsIfNeeded()
{
    FlagFilesChange change;
    {
        std::lock_guard lock(m_featureFlagsLock);
        // With nothing to seed, the cache and the files stay as they are, and false tells start()
        // not to notify anyone.
        if (m_bootstrappedFlags.empty())
            return false;
        change = beginFlagFilesChange();
        // The bootstrap values replace the cached flags and payloads as a whole; nothing is merged
        // with what was there.
        m_featureFlags = m_bootstrappedFlags;
        m_flagsOverEventBoundReported = false;
        change.files.emplace_back(StorageKey::enabledFeatureFlags, storedDictionary(m_featureFlags));
        m_featureFlagPayloads = m_bootstrappedPayloads;
        change.files.emplace_back(StorageKey::enabledFeatureFlagPayloads, storedDictionary(m_featureFlagPayloads));
    }
    // Written after the block has released the lock, so that readers of the flags do not wait for
    // the files.
    writeFlagFiles(change);
    return true;
}

// Loads the dictionary from storage on first use and keeps it in the field. When storage has none,
// the field stays empty and the next call asks again. The result refers to the field itself, so
// the caller must hold the lock that guards the field for as long as it uses the reference.
std::optional<RoreDedProperties>& RoreDedRemoteConfig::cached(std::optional<RoreDedProperties>& field, StorageKey key)
{
    if (!field)
        field = m_storage->getDictionary(key);
    return field;
}

std::optional<RoreDedValue> RoreDedRemoteConfig::cachedEntry(std::optional<RoreDedProperties>& field, StorageKey key,
                                                             const std::string& entryKey)
{
    const std::optional<RoreDedProperties>& dictionary = cached(field, key);
    if (!dictionary)
        return std::nullopt;
    auto entry = dictionary->find(entryKey);
    if (entry == dictionary->end())
        return std::nullopt;
    // Returned as a copy, so the caller may use it after releasing the lock.
    return entry->second;
}

void RoreDedRemoteConfig::close()
{
    // Set before the locks are requested: a writer that gets its lock afterwards sees the flag and
    // leaves the file alone, as didFetchRemoteConfig does.
    m_closed = true;
    // A writer that took its lock before the flag was set finishes before these are taken.
    std::scoped_lock writesEnded(m_flagFilesLock, m_remoteConfigLock);
}

void RoreDedRemoteConfig::storeDictionary(StorageKey key, const std::optional<RoreDedProperties>& value)
{
    m_storage->setJson(key, storedDictionary(value));
}

// An absent dictionary is stored as an empty one.
RoreDedValue RoreDedRemoteConfig::storedDictionary(const std::optional<RoreDedProperties>& value)
{
    return RoreDedValue(value.value_or(RoreDedProperties{}));
}

std::optional<RoreDedValue> RoreDedRemoteConfig::cachedRemoteConfigEntry(const std::string& key)
{
    std::lock_guard lock(m_remoteConfigLock);
    return cachedEntry(m_remoteConfig, StorageKey::remoteConfig, key);
}

void RoreDedRemoteConfig::preloadSessionReplay()
{
    std::optional<RoreDedValue> recordingEntry = cachedRemoteConfigEntry("sessionRecording");
    RoreDedProperties flags = getFeatureFlags().value_or(RoreDedProperties{});
    // Without a recording object the replay state keeps its former values.
    if (!recordingEntry || !recordingEntry->is<RoreDedProperties>())
        return;
    const RoreDedProperties& recording = *recordingEntry->getIf<RoreDedProperties>();
    auto endpoint = recording.find("endpoint");
    // An endpoint text from the service replaces the configured one; an absent entry or one of
    // another kind leaves it alone.
    if (endpoint != recording.end() && endpoint->second.is<std::string>())
        m_config->snapshotEndpoint = *endpoint->second.getIf<std::string>();
    auto linkedFlag = recording.find("linkedFlag");
    bool configured = linkedFlag != recording.end()
        && (linkedFlag->second.is<std::string>() || linkedFlag->second.is<RoreDedProperties>());
    // Both fields change under one hold of the lock. isRecordingActive may call
    // m_featureFlagCalled while it is held, so that callback must stay away from methods that take
    // this lock.
    std::lock_guard lock(m_sessionReplayLock);
    m_sessionReplayFlagActive = isRecordingActive(flags, recording);
    m_sessionReplayLinkedFlagConfigured = configured;
}

// Judges the "linkedFlag" condition against the given flags. A text names a flag that must be true
// or hold a variant text; an object names a flag and the exact variant it must have. With {"flag":
// "rec", "variant": "a"} and the flags {"rec": "b"}, the value "b" is reported and the result is
// false.
bool RoreDedRemoteConfig::isRecordingActive(const RoreDedProperties& flags, const RoreDedProperties& recording)
{
    // Consulting the linked flag counts as a flag call. Lookups that find no such flag return
    // before reporting.
    auto report = [&](const std::string& flag, const RoreDedValue& value) {
        if (m_config->sendFeatureFlagEvent && m_featureFlagCalled)
            m_featureFlagCalled(flag, value);
    };
    auto linkedFlag = recording.find("linkedFlag");
    if (linkedFlag == recording.end())
        return true;
    if (const auto* name = linkedFlag->second.getIf<std::string>()) {
        auto value = flags.find(*name);
        if (value == flags.end())
            return false;
        report(*name, value->second);
        if (const auto* enabled = value->second.getIf<bool>())
            return *enabled;
        return value->second.is<std::string>();
    }
    if (const auto* object = linkedFlag->second.getIf<RoreDedProperties>()) {
        auto flag = object->find("flag");
        auto variant = object->find("variant");
        // An object condition that cannot be read counts as not met, whereas no condition at all
        // leaves recording active.
        if (flag == object->end() || variant == object->end() || !flag->second.is<std::string>()
            || !variant->second.is<std::string>())
            return false;
        auto value = flags.find(*flag->second.getIf<std::string>());
        if (value == flags.end() || !value->second.is<std::string>())
            return false;
        report(*flag->second.getIf<std::string>(), value->second);
        return value->second == variant->second;
    }
    // A "linkedFlag" of another kind, such as null, sets no condition.
    return true;
}

// Takes the switch from the cached configuration, so that it applies before the first fetch has
// answered.
void RoreDedRemoteConfig::preloadErrorTrackingConfig()
{
    std::optional<RoreDedValue> errorTracking = cachedRemoteConfigEntry("errorTracking");
    if (!errorTracking)
        return;
    if (std::optional<bool> enabled = autocaptureFromObject(*errorTracking)) {
        std::lock_guard lock(m_errorTrackingLock);
        m_autoCaptureExceptions = *enabled;
    }
}

void RoreDedRemoteConfig::processErrorTrackingConfig(const std::optional<RoreDedProperties>& remoteConfig)
{
    std::optional<RoreDedValue> errorTracking;
    if (remoteConfig) {
        auto entry = remoteConfig->find("errorTracking");
        if (entry != remoteConfig->end())
            errorTracking = entry->second;
    }
    if (!errorTracking)
        errorTracking = cachedRemoteConfigEntry("errorTracking");
    if (!errorTracking)
        return;
    std::optional<bool> enabled = autocaptureFromObject(*errorTracking);
    // A plain Boolean is accepted besides the object form: true turns the switch on, {} turns it
    // off, and a text leaves it as it was.
    if (const auto* boolean = errorTracking->getIf<bool>())
        enabled = *boolean;
    if (!enabled)
        return;
    std::lock_guard lock(m_errorTrackingLock);
    m_autoCaptureExceptions = *enabled;
}

void RoreDedRemoteConfig::preloadPushConfig()
{
    std::optional<RoreDedValue> push = cachedRemoteConfigEntry("push");
    if (!push)
        return;
    // pushAppIdsOf expects a whole configuration, so the cached entry is wrapped under its "push"
    // key again.
    std::optional<std::vector<std::string>> ids = pushAppIdsOf(RoreDedProperties{{"push", *push}});
    if (!ids)
        return;
    std::lock_guard lock(m_pushLock);
    // Only the known list is filled here. processPushConfig later compares a fetched list with it,
    // so ids known from the last run are not taken for new ones once the migration is marked.
    m_pushAppIds = std::move(ids);
}

void RoreDedRemoteConfig::processPushConfig(const RoreDedProperties& remoteConfig)
{
    std::optional<std::vector<std::string>> received = pushAppIdsOf(remoteConfig);
    // A setting that was never stored counts as not migrated.
    bool migrated = m_storage->getBool(StorageKey::pushAppIdsMigrated) == true;
    std::set<std::string> current;
    if (received)
        current.insert(received->begin(), received->end());
    std::lock_guard lock(m_pushLock);
    std::set<std::string> added;
    // An id is registerable when the previous list lacks it or while the migration is not yet
    // marked. With a previous list of a and a received list of a and b, the result is b alone once
    // migrated, and both before that.
    for (const std::string& id : current)
        if (!m_pushAppIds || std::find(m_pushAppIds->begin(), m_pushAppIds->end(), id) == m_pushAppIds->end()
            || !migrated)
            added.insert(id);
    // Replaced only now, because the comparison above needs the previous list. An answer without a
    // readable list leaves nothing known, so a later list counts as entirely new.
    m_pushAppIds = std::move(received);
    m_newlyRegisterablePushAppIds = std::move(added);
}

void RoreDedRemoteConfig::preloadRemoteConfig()
{
    {
        std::lock_guard lock(m_remoteConfigLock);
        // Must be recorded before the fetch is queued, because a fetch fills m_remoteConfig itself
        // and would make the configuration look cached.
        m_remoteConfigWasCached = cached(m_remoteConfig, StorageKey::remoteConfig).has_value();
    }
    if (m_config->disableRemoteConfigForTesting)
        return;
    m_dispatchQueue.async([weak = weak_from_this()] {
        if (std::shared_ptr<RoreDedRemoteConfig> self = weak.lock())
            self->reloadRemoteConfig();
    });
}

void RoreDedRemoteConfig::reloadRemoteConfig()
{
    {
        // Admits one fetch at a time. A call made during a fetch is dropped and not queued;
        // didFetchRemoteConfig clears the marker after a failure as well as after a success.
        std::lock_guard lock(m_loadingRemoteConfigLock);
        if (m_loadingRemoteConfig)
            return;
        m_loadingRemoteConfig = true;
    }
    m_api->remoteConfig([weak = weak_from_this()](std::optional<RoreDedProperties> remoteConfig, auto) {
        if (std::shared_ptr<RoreDedRemoteConfig> self = weak.lock()) {
            // The answer is stored and its settings are applied before the flags are decided on.
            // The loading marker is already cleared when the second call runs.
            self->didFetchRemoteConfig(remoteConfig);
            self->decideFlagLoading(remoteConfig);
        }
    });
}

void RoreDedRemoteConfig::forgetParentsRequests()
{
    {
        // Nothing is cancelled: only the markers are cleared, so reloadRemoteConfig() will start a
        // request even if an earlier one has not answered. The two locks are taken one after the
        // other and not held together.
        std::lock_guard lock(m_loadingFeatureFlagsLock);
        m_loadingFeatureFlags = false;
        m_activeFeatureFlagsRequestContext.reset();
    }
    std::lock_guard lock(m_loadingRemoteConfigLock);
    m_loadingRemoteConfig = false;
}

void RoreDedRemoteConfig::didFetchRemoteConfig(const std::optional<RoreDedProperties>& remoteConfig)
{
    // A failed fetch leaves the cached configuration, its file and the derived settings untouched,
    // and listeners of onRemoteConfigLoaded hear nothing.
    if (remoteConfig) {
        {
            // Declared before the lock guard because locals are destroyed in reverse order: its
            // destructor then runs after the lock is released. Swapping the two lines would run it
            // under the lock.
            DeferredStorageWrites flushedAfterTheLock;
            std::lock_guard lock(m_remoteConfigLock);
            m_remoteConfig = remoteConfig;
            // After close() the answer still reaches memory but no longer the file. The test is
            // made under the lock that close() waits for.
            if (!m_closed)
                storeDictionary(StorageKey::remoteConfig, m_remoteConfig);
        }
        // Must stay outside the block above, because processErrorTrackingConfig can take
        // m_remoteConfigLock again through cachedRemoteConfigEntry.
        processErrorTrackingConfig(remoteConfig);
        processPushConfig(*remoteConfig);
        // Posted after both settings are in place, so a listener that asks for them gets the new
        // values.
        m_mainLoop->post([weak = weak_from_this(), remoteConfig] {
            if (std::shared_ptr<RoreDedRemoteConfig> self = weak.lock())
                self->onRemoteConfigLoaded.invoke(remoteConfig);
        });
    }
    {
        std::lock_guard lock(m_remoteConfigLock);
        // Set after a failed fetch too: it says that a fetch has ended, not that it brought a
        // configuration.
        m_remoteConfigDidFetch = true;
    }
    std::lock_guard lock(m_loadingRemoteConfigLock);
    m_loadingRemoteConfig = false;
}

void RoreDedRemoteConfig::decideFlagLoading(const std::optional<RoreDedProperties>& remoteConfig)
{
    if (!remoteConfig) {
        roreDedLog("[RoreDed] Remote config response is missing, skipping loading flags");
        // Listeners are told even though nothing was loaded, so one that waits for the end of the
        // load is not left waiting. The cached flags stay as they are.
        notifyFeatureFlags(std::nullopt);
        return;
    }
    // Only an explicit false clears the flags. An absent entry, or one that is no Boolean,
    // compares unequal to false and leads on to the normal load.
    if (entryAs<bool>(*remoteConfig, hasFeatureFlagsKey) == false) {
        roreDedLog("[RoreDed] hasFeatureFlags is false, clearing flags and skipping loading flags");
        // Clearing comes before seeding, which would otherwise be wiped out again. The
        // notification then carries the outcome of both steps: the bootstrap flags if there are
        // some.
        clearFeatureFlags();
        seedBootstrapFlagsIfNeeded();
        notifyFeatureFlags(getFeatureFlags());
        return;
    }
    if (m_config->preloadFeatureFlags)
        preloadFeatureFlags();
}

void RoreDedRemoteConfig::preloadFeatureFlags()
{
    getFeatureFlags();
    if (!m_config->preloadFeatureFlags)
        return;
    m_dispatchQueue.async([weak = weak_from_this()] {
        if (std::shared_ptr<RoreDedRemoteConfig> self = weak.lock())
            self->reloadFeatureFlags();
    });
}

void RoreDedRemoteConfig::notifyFeatureFlags(const std::optional<RoreDedProperties>& flags)
{
    // The flags are copied into the task, so listeners receive them as they were at this call even
    // if the cache changes before the main loop runs it. The direct listeners run before the
    // notification is posted.
    m_mainLoop->post([weak = weak_from_this(), flags] {
        std::shared_ptr<RoreDedRemoteConfig> self = weak.lock();
        if (!self)
            return;
        self->onFeatureFlagsLoaded.invoke(flags);
        self->m_notificationCenter.post(didReceiveFeatureFlags);
    });
}

void RoreDedRemoteConfig::clearFeatureFlags()
{
    FlagFilesChange change;
    {
        std::lock_guard lock(m_featureFlagsLock);
        change = clearFeatureFlagsLocked();
    }
    writeFlagFiles(change);
}

// The caller must hold m_featureFlagsLock and pass the returned change to writeFlagFiles after
// releasing it; without that second step memory is empty while the files keep the old flags.
RoreDedRemoteConfig::FlagFilesChange RoreDedRemoteConfig::clearFeatureFlagsLocked()
{
    FlagFilesChange change = beginFlagFilesChange();
    m_flags = RoreDedProperties{};
    m_featureFlags = RoreDedProperties{};
    m_featureFlagPayloads = RoreDedProperties{};
    m_flagsOverEventBoundReported = false;
    for (StorageKey key : {StorageKey::flags, StorageKey::enabledFeatureFlags, StorageKey::enabledFeatureFlagPayloads})
        change.files.emplace_back(key, storedDictionary(RoreDedProperties{}));
    m_requestId.reset();
    m_requestIdKnown = true;
    m_evaluatedAt.reset();
    m_evaluatedAtRead = true;
    m_minimalFlagCalledEvents.reset();
    m_minimalFlagCalledEventsKnown = true;
    // The dictionaries above are stored empty, while these single values are listed with no
    // content at all.
    for (StorageKey key : {StorageKey::requestId, StorageKey::evaluatedAt, StorageKey::minimalFlagCalledEvents})
        change.files.emplace_back(key, std::nullopt);
    return change;
}

// Goes further than clearFeatureFlags(): the bootstrap values are dropped as well, so a later
// seedBootstrapFlagsIfNeeded() finds nothing to seed. The groups are cleared in turn under their
// own locks, not in one step. The cached remote configuration and the push ids are not touched.
void RoreDedRemoteConfig::clear()
{
    FlagFilesChange change;
    {
        std::lock_guard lock(m_featureFlagsLock);
        change = clearFeatureFlagsLocked();
        m_bootstrappedFlags.clear();
        m_bootstrappedPayloads.clear();
        m_flagsLoadedFromRemote = false;
    }
    writeFlagFiles(change);
    {
        std::lock_guard lock(m_sessionReplayLock);
        m_sessionReplayFlagActive = false;
        m_sessionReplayLinkedFlagConfigured = false;
    }
    {
        std::lock_guard lock(m_errorTrackingLock);
        m_autoCaptureExceptions = false;
    }
    resetPersonPropertiesForFlags();
    {
        DeferredStorageWrites flushedAfterTheLock;
        std::lock_guard lock(m_groupPropertiesForFlagsLock);
        m_groupPropertiesForFlags.clear();
        m_storage->setDictionary(StorageKey::groupPropertiesForFlags, {});
    }
    std::lock_guard lock(m_loadingFeatureFlagsLock);
    // Raised last, so a load that reads the new version also finds the flags and properties of the
    // former state already cleared.
    ++m_featureFlagsEvaluationContextVersion;
}

std::optional<RoreDedProperties> RoreDedRemoteConfig::getRemoteConfig()
{
    std::lock_guard lock(m_remoteConfigLock);
    // The copy is made while the lock is held; the first call may read the file.
    return cached(m_remoteConfig, StorageKey::remoteConfig);
}

bool RoreDedRemoteConfig::hasCachedRemoteConfig()
{
    std::lock_guard lock(m_remoteConfigLock);
    // Tells what preloadRemoteConfig() found at the start; a configuration fetched later does not
    // turn it true.
    return m_remoteConfigWasCached;
}

bool RoreDedRemoteConfig::hasFetchedRemoteConfig()
{
    std::lock_guard lock(m_remoteConfigLock);
    return m_remoteConfigDidFetch;
}

bool RoreDedRemoteConfig::isAutocaptureExceptionsEnabled()
{
    std::lock_guard lock(m_errorTrackingLock);
    return m_autoCaptureExceptions;
}

// Nothing means that no readable list is known, while an empty list means that the configuration
// names no ids.
std::optional<std::vector<std::string>> RoreDedRemoteConfig::getPushAppIds()
{
    std::lock_guard lock(m_pushLock);
    return m_pushAppIds;
}

std::set<std::string> RoreDedRemoteConfig::consumeNewlyRegisterablePushAppIds()
{
    std::lock_guard lock(m_pushLock);
    // Taking the set and emptying it happen under one hold of the lock, so two callers cannot both
    // receive the same ids. Further calls get an empty set until another configuration is
    // processed.
    return std::exchange(m_newlyRegisterablePushAppIds, {});
}

// From then on processPushConfig offers only ids that its previous list lacks. A set it has
// already computed is not changed.
void RoreDedRemoteConfig::markPushAppIdsMigrated()
{
    m_storage->setBool(StorageKey::pushAppIdsMigrated, true);
}

bool RoreDedRemoteConfig::isSessionReplayFlagActive()
{
    std::lock_guard lock(m_sessionReplayLock);
    // The stored verdict of the last evaluation; the linked flag is not looked up again here.
    return m_sessionReplayFlagActive;
}

bool RoreDedRemoteConfig::isSessionReplayLinkedFlagConfigured()
{
    std::lock_guard lock(m_sessionReplayLock);
    // Says that a condition was set, whether or not it is met, so it can be true while
    // isSessionReplayFlagActive() is false.
    return m_sessionReplayLinkedFlagConfigured;
}

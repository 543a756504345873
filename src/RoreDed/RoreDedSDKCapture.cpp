// The capture road: one capture call becomes a stored event, on the caller's thread.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/ErrorTracking/RoreDedIgnoredExceptionTypes.h"
#include "RoreDed/Models/RoreDedKnownUnsafeEditableEvent.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/Queue/RoreDedReplayQueue.h"
#include "RoreDed/RemoteConfig/FlagsResponse.h"
#include "RoreDed/Runtime/GuardedTask.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Storage/DeferredStorageWrites.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <algorithm>

namespace {

// Handed to requirePersonProcessing as the name of the calling method. Both public capture
// overloads end in captureInternal, so they share this one name.
constexpr const char* captureInternalName
    = "captureInternal(_:distinctId:properties:userProperties:userPropertiesSetOnce:groups:timestamp:"
      "skipBuildProperties:propertyAllowlist:deduplicatePersonProperties:)";

// An absent map and an empty one both count as no data, so passing {} as user properties does not
// turn a plain event into one that needs person processing.
bool isNonEmpty(const std::optional<RoreDedProperties>& properties)
{
    return properties && !properties->empty();
}

// The text compared to tell an unchanged repeat of person properties: the sorted JSON of the distinct id and the
// sanitised person properties.
std::string personPropertiesHash(const std::string& distinctId, const std::optional<RoreDedProperties>& toSet,
                                 const std::optional<RoreDedProperties>& toSetOnce)
{
    // The id is part of the text, so the same properties set for another person do not look like a
    // repeat.
    RoreDedProperties hashed{{"distinct_id", distinctId}};
    // A map that is absent leaves its key out altogether. The two keys also keep the kinds apart:
    // {"plan": "pro"} as a set and the same map as a set-once give different texts, so one does
    // not suppress the other.
    if (std::optional<RoreDedProperties> set = sanitizeDictionary(toSet))
        hashed["userPropertiesToSet"] = std::move(*set);
    if (std::optional<RoreDedProperties> setOnce = sanitizeDictionary(toSetOnce))
        hashed["userPropertiesToSetOnce"] = std::move(*setOnce);
    std::optional<RoreDedData> data = toJSONData(hashed);
    return data ? std::string(data->begin(), data->end()) : distinctId;
}

} // namespace

// Leaves the distinct id and the timestamp open, so captureInternal fills in the stored id and the
// current time.
void RoreDedSDK::capture(const std::string& event, const std::optional<RoreDedProperties>& properties,
                         const std::optional<RoreDedProperties>& userProperties,
                         const std::optional<RoreDedProperties>& userPropertiesSetOnce,
                         const std::optional<RoreDedGroups>& groups)
{
    captureInternal(event, std::nullopt, properties, userProperties, userPropertiesSetOnce, groups, std::nullopt,
                    false, std::nullopt, false);
}

// The same road with an id and a time chosen by the caller. Either may still be absent and then
// gets the same default as in the shorter overload.
void RoreDedSDK::capture(const std::string& event, const std::optional<std::string>& distinctId,
                         const std::optional<RoreDedProperties>& properties,
                         const std::optional<RoreDedProperties>& userProperties,
                         const std::optional<RoreDedProperties>& userPropertiesSetOnce,
                         const std::optional<RoreDedGroups>& groups, const std::optional<RoreDedDate>& timestamp)
{
    captureInternal(event, distinctId, properties, userProperties, userPropertiesSetOnce, groups, timestamp, false,
                    std::nullopt, false);
}

// The checks come first, then the properties are built and filtered, buildEvent turns them into an
// event and dispatchBuiltEvent picks its queue. With skipBuildProperties the caller's map is used
// as it is. A propertyAllowlist keeps only the named keys. With deduplicatePersonProperties an
// unchanged repeat of a person update is dropped in queueEvent.
void RoreDedSDK::captureInternal(const std::string& event, const std::optional<std::string>& distinctId,
                                 const std::optional<RoreDedProperties>& properties,
                                 const std::optional<RoreDedProperties>& userProperties,
                                 const std::optional<RoreDedProperties>& userPropertiesSetOnce,
                                 const std::optional<RoreDedGroups>& groups,
                                 const std::optional<RoreDedDate>& timestamp, bool skipBuildProperties,
                                 const std::optional<std::vector<std::string>>& propertyAllowlist,
                                 bool deduplicatePersonProperties)
{
    // One copy of the components serves the whole call, so the config that is checked and the
    // queue that is filled belong together even if the SDK changes state meanwhile.
    std::optional<Components> current = setUpComponents();
    // This test is what allows queueEvent to use components.queue without checking it again.
    if (!current || isOptOutState(*current->config) || !current->queue)
        return;
    // The work runs before runGuarded returns, which is why the lambda may capture the parameters
    // and locals by reference. Code of the host runs inside it: the sanitizer, the beforeSend hook
    // and the onEventCaptured handlers.
    roreded::runGuarded(
        [&] {
            const std::vector<std::string>& ignoredTypes = current->config->errorTrackingConfig().ignoredExceptionTypes;
            // Ignored exceptions leave before any id is read or any property is built. An empty
            // list skips the match, so by default no exception is filtered here.
            if (event == "$exception" && !ignoredTypes.empty()
                && exceptionListMatchesIgnoredTypes(properties.value_or(RoreDedProperties{}), ignoredTypes)) {
                roreDedLog("$exception skipped: exception type is in errorTrackingConfig.ignoredExceptionTypes");
                return;
            }
            // Replay snapshots are built without the shared properties that other events get.
            bool appendSharedProps = event != "$snapshot";
            RoreDedDate at = timestamp.value_or(std::chrono::system_clock::now());
            // An id passed by the caller wins even when it is empty. Without one the stored id is
            // used, and without a storage manager the id is "".
            std::string id = distinctId ? *distinctId
                                        : (current->storageManager ? current->storageManager->getDistinctId() : "");
            // Groups count as person data too. With userProperties = {} and groups = {} the result
            // is false and the event passes without the check below.
            bool touchesPerson = isNonEmpty(userProperties) || isNonEmpty(userPropertiesSetOnce)
                || (groups && !groups->empty());
            // A refusal drops the whole event, not just its person part.
            if (touchesPerson && !requirePersonProcessing(*current, captureInternalName))
                return;

            RoreDedProperties built;
            // On this path nothing is sanitised or added, so the caller must supply a complete
            // map.
            if (skipBuildProperties) {
                built = properties.value_or(RoreDedProperties{});
            } else {
                built = buildProperties(id, sanitizeDictionary(properties), sanitizeDictionary(userProperties),
                                        sanitizeDictionary(userPropertiesSetOnce), groups, appendSharedProps, at,
                                        false);
            }
            // Filtering comes after the build, so it also removes what buildProperties added. With
            // the list {"a"}, a built map {a, b} becomes {a}. An empty list removes everything,
            // while an absent list keeps everything.
            if (propertyAllowlist)
                std::erase_if(built, [&](const auto& entry) {
                    return std::find(propertyAllowlist->begin(), propertyAllowlist->end(), entry.first)
                        == propertyAllowlist->end();
                });
            // Added after the allowlist so that the filter cannot remove the steps. Steps supplied
            // by the caller under this key are kept instead of the buffered ones, and with no
            // buffered steps the key is left out rather than set to an empty array.
            if (!skipBuildProperties && event == "$exception" && !built.contains("$exception_steps"))
                if (std::optional<std::vector<RoreDedProperties>> steps = attachableExceptionSteps())
                    built["$exception_steps"] = RoreDedArray(steps->begin(), steps->end());

            std::shared_ptr<RoreDedEvent> builtEvent = buildEvent(*current, event, id, std::move(built), at);
            if (!builtEvent)
                return;
            dispatchBuiltEvent(*current, builtEvent, deduplicatePersonProperties, userProperties,
                               userPropertiesSetOnce);
        },
        "capture");
}

// The route depends on the name in the finished event, not on the name given to capture, because
// beforeSend may have returned a different event.
void RoreDedSDK::dispatchBuiltEvent(const Components& components, const std::shared_ptr<RoreDedEvent>& event,
                                    bool deduplicatePersonProperties,
                                    const std::optional<RoreDedProperties>& userProperties,
                                    const std::optional<RoreDedProperties>& userPropertiesSetOnce)
{
    if (event->event != "$snapshot") {
        setPersonPropertiesForFlagsIfNeeded(components, userProperties, userPropertiesSetOnce);
        queueEvent(components, event, deduplicatePersonProperties);
        return;
    }
    // A snapshot without a session id is dropped here, before the flag properties are touched and
    // without telling the onEventCaptured handlers.
    if (!event->properties.contains("$session_id"))
        return;
    setPersonPropertiesForFlagsIfNeeded(components, userProperties, userPropertiesSetOnce);
    if (components.replayQueue)
        components.replayQueue->add(event);
    onEventCaptured.invoke(event);
}

// Runs the sanitizer first and beforeSend second, so the hook sees sanitised properties. A null
// result means the event was dropped, and callers must stop there.
std::shared_ptr<RoreDedEvent> RoreDedSDK::buildEvent(const Components& components, const std::string& event,
                                                     const std::string& distinctId, RoreDedProperties properties,
                                                     RoreDedDate timestamp)
{
    if (const std::shared_ptr<RoreDedPropertiesSanitizer>& sanitizer = components.config->propertiesSanitizer) {
        // Tells a sanitizer that finished from one that was cut short. In the second case the
        // event is dropped, since its properties were already moved away and must not go out
        // unsanitised.
        bool sanitized = false;
        roreded::runGuarded(
            [&] {
                properties = sanitizer->sanitize(std::move(properties));
                sanitized = true;
            },
            "the properties sanitizer");
        if (!sanitized)
            return nullptr;
    }
    // A version 7 UUID starts with a time stamp, so ids made later sort after earlier ones.
    auto built = std::make_shared<RoreDedEvent>(event, distinctId, std::move(properties), timestamp, RoreDedUUID::v7());
    // The hook's return value is what gets sent: it can be the same event, another one, or null to
    // drop it.
    std::shared_ptr<RoreDedEvent> kept = components.config->beforeSend().run(built);
    if (kept)
        return kept;
    std::string message = "RoreDed event " + event + " was dropped";
    if (knownUnsafeEditableEvent(event))
        message += ". This can cause unexpected behavior.";
    roreDedLog(message);
    return nullptr;
}

// Stores the event and then tells the onEventCaptured handlers. Person updates also leave their
// hash in storage, so that a later call asking for deduplication can recognise a repeat.
void RoreDedSDK::queueEvent(const Components& components, const std::shared_ptr<RoreDedEvent>& event,
                            bool deduplicatePersonProperties)
{
    std::optional<RoreDedProperties> toSet = entryAs<RoreDedProperties>(event->properties, "$set");
    std::optional<RoreDedProperties> toSetOnce = entryAs<RoreDedProperties>(event->properties, "$set_once");
    // Only "$set" and "$identify" events are compared. Another event that happens to carry "$set"
    // is queued directly and leaves the stored hash alone.
    bool personUpdate = (event->event == "$set" || event->event == "$identify") && (toSet || toSetOnce);
    if (!personUpdate || !components.storageManager) {
        components.queue->add(event);
    } else {
        std::string hash = personPropertiesHash(event->distinctId, toSet, toSetOnce);
        // Declared before the guard on purpose: locals are destroyed in reverse order, so the lock
        // is released first and the storage writes are flushed after it. Swapping the two lines
        // would write to disk under the lock.
        DeferredStorageWrites flushedAfterTheLock;
        // The comparison, the add and the new hash form one step under this lock. Otherwise two
        // threads sending the same update could both pass the comparison.
        std::lock_guard guard(m_cachedPersonPropertiesLock);
        // The hash is compared only on request but recorded for every queued person update. An
        // identify can therefore make a following setPersonProperties with the same id and maps a
        // repeat. A repeat also skips the handlers below.
        if (deduplicatePersonProperties && components.storageManager->getPersonPropertiesHash() == hash)
            return;
        // The hash is kept only if the queue took the event, so an update that was refused can be
        // sent again.
        if (components.queue->add(event))
            components.storageManager->setPersonPropertiesHash(hash);
    }
    // The lock is already released here, so a handler may call back into the SDK without
    // deadlocking on it.
    onEventCaptured.invoke(event);
}

// A shorter road for events the SDK makes itself. It checks neither opt-out nor person processing
// nor the queue, so callers must do that first, as identify, alias and groupIdentify do. It
// returns false when buildEvent dropped the event.
bool RoreDedSDK::captureDirect(const Components& components, const std::string& event, const std::string& distinctId,
                               const RoreDedProperties& properties,
                               const std::optional<RoreDedProperties>& userProperties,
                               const std::optional<RoreDedProperties>& userPropertiesSetOnce)
{
    // One time serves both the properties and the event, so the two cannot disagree.
    RoreDedDate now = std::chrono::system_clock::now();
    RoreDedProperties built = buildProperties(distinctId, properties, userProperties, userPropertiesSetOnce,
                                              std::nullopt, true, now, false);
    std::shared_ptr<RoreDedEvent> builtEvent = buildEvent(components, event, distinctId, std::move(built), now);
    if (!builtEvent)
        return false;
    setPersonPropertiesForFlagsIfNeeded(components, userProperties, userPropertiesSetOnce);
    queueEvent(components, builtEvent, false);
    return true;
}

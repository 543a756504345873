// Event property building: every event's dictionary, joined in a fixed order with a fixed winner for each clash.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Context/RoreDedContext.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedText.h"

#include <cmath>

namespace {

// A missing dictionary, a missing key, a value that isn't text and an empty text all count as
// absent. A caller who passes "$session_id" as "" is thus treated as having passed none.
std::optional<std::string> nonEmptyText(const std::optional<RoreDedProperties>& properties, const std::string& key)
{
    if (!properties)
        return std::nullopt;
    auto entry = properties->find(key);
    if (entry == properties->end())
        return std::nullopt;
    const std::string* text = entry->second.getIf<std::string>();
    if (!text || text->empty())
        return std::nullopt;
    return *text;
}

// The dictionary under the key when every value is a text.
RoreDedGroups groupsIn(const RoreDedProperties& properties, const std::string& key)
{
    RoreDedGroups groups;
    auto entry = properties.find(key);
    if (entry == properties.end())
        return groups;
    const RoreDedProperties* dictionary = entry->second.getIf<RoreDedProperties>();
    if (!dictionary)
        return groups;
    for (const auto& [type, value] : *dictionary) {
        const std::string* text = value.getIf<std::string>();
        // One value of another type voids the whole dictionary: {"company": "a", "team": 5} gives
        // no groups at all, not just the company.
        if (!text)
            return {};
        groups[type] = *text;
    }
    return groups;
}

RoreDedProperties toProperties(const RoreDedGroups& groups)
{
    RoreDedProperties properties;
    for (const auto& [type, key] : groups)
        properties[type] = key;
    return properties;
}

// Names the keys for which the caller beats the cached flags. With a cached "$feature/beta" of
// true and the caller's of false, buildProperties ends with false.
bool isFeatureFlagKey(const std::string& key)
{
    return key.starts_with("$feature/") || key == "$active_feature_flags";
}

} // namespace

// Fills the dictionary from the most settled source to the least: context, registered properties,
// groups and flags, then computed entries, then the caller's own. Since most merges keep what is
// there, moving a step changes who wins a clash. With appendSharedProps off, just the SDK info,
// the ids and the caller's entries go in.
RoreDedProperties RoreDedSDK::buildProperties(const std::string& distinctId,
                                              std::optional<RoreDedProperties> properties,
                                              const std::optional<RoreDedProperties>& userProperties,
                                              const std::optional<RoreDedProperties>& userPropertiesSetOnce,
                                              const std::optional<RoreDedGroups>& groups, bool appendSharedProps,
                                              const std::optional<RoreDedDate>& timestamp, bool readOnlySession)
{
    Components current = components();
    RoreDedDate at = timestamp.value_or(std::chrono::system_clock::now());
    std::optional<std::string> callerSessionId = nonEmptyText(properties, "$session_id");
    // When the caller names a session, the session manager isn't asked at all, so such an event
    // has no effect on the current session. Otherwise readOnlySession is passed on to the lookup.
    std::optional<std::string> sessionId
        = callerSessionId ? callerSessionId : m_sessionManager->getSessionId(at, readOnlySession);

    RoreDedProperties built;
    if (appendSharedProps) {
        if (current.context) {
            // Static context goes in first and keeps its place against dynamic context, and both
            // keep theirs against the registered properties merged next.
            mergeProperties(built, current.context->staticContext(), MergePolicy::keepExisting);
            mergeProperties(built, current.context->dynamicContext(), MergePolicy::keepExisting);
        }
        mergeProperties(built, dynamicContext(current), MergePolicy::keepExisting);
        if (userProperties)
            built["$set"] = *userProperties;
        if (userPropertiesSetOnce)
            built["$set_once"] = *userPropertiesSetOnce;
        if (groups) {
            RoreDedGroups merged = groupsIn(built, "$groups");
            // insert leaves existing keys alone, so the groups already in place win. Stored
            // {"company": "a"} with an argument of {"company": "b", "team": "c"} gives company "a"
            // and team "c".
            merged.insert(groups->begin(), groups->end());
            built["$groups"] = toProperties(merged);
        }
        if (current.storageManager)
            built["$is_identified"] = current.storageManager->isIdentified();
        built["$process_person_profile"] = hasPersonProcessing(current);
        built["$recording_status"] = "disabled";
        // The new values win here, so a registered property that happens to bear one of these
        // names can't hide the measured figure.
        mergeProperties(built, sessionDebugProperties(current, at), MergePolicy::newWins);

        // A caller's screen name of nothing but whitespace counts as missing. The remembered
        // screen then goes in, and the keep-existing merge below leaves the blank one out.
        std::string callerScreenName;
        if (properties)
            if (auto entry = properties->find("$screen_name"); entry != properties->end())
                if (const std::string* text = entry->second.getIf<std::string>())
                    callerScreenName = trimmingWhitespaceAndNewlines(*text);
        std::optional<std::string> lastScreenName;
        {
            std::lock_guard guard(m_lastScreenLock);
            lastScreenName = m_lastScreenName;
        }
        if (lastScreenName && !lastScreenName->empty() && callerScreenName.empty())
            built["$screen_name"] = *lastScreenName;
    }
    if (current.context)
        mergeProperties(built, current.context->sdkInfo(), MergePolicy::keepExisting);
    if (sessionId && !callerSessionId)
        built["$session_id"] = *sessionId;
    // A caller's empty "distinct_id" is covered as well: the real id is set first, and the
    // keep-existing merge then passes over the empty one.
    if (!appendSharedProps && !nonEmptyText(properties, "distinct_id"))
        built["distinct_id"] = distinctId;
    // The caller's entries come last and lose most clashes. With a registered "plan" of "pro" and
    // a caller's "plan" of "free", the event says "pro".
    if (properties) {
        // Keep-existing moves over every entry without a clash; of the clashing ones left behind, the caller's
        // feature flag entries win all the same.
        mergeProperties(built, std::move(*properties), MergePolicy::keepExisting);
        for (auto& [key, value] : *properties)
            if (isFeatureFlagKey(key))
                built[key] = std::move(value);
    }
    return built;
}

// Joins the registered properties, the stored groups and the cached feature flags. Each step
// assigns over the one before, so a registered "$groups" gives way to the stored groups when there
// are any.
RoreDedProperties RoreDedSDK::dynamicContext(const Components& components)
{
    RoreDedProperties context;
    if (components.storage)
        context = components.storage->getDictionary(StorageKey::registerProperties).value_or(RoreDedProperties{});
    if (components.storage) {
        std::optional<RoreDedProperties> groups;
        {
            std::lock_guard guard(m_groupsLock);
            groups = components.storage->getDictionary(StorageKey::groups);
        }
        if (groups && !groups->empty())
            context["$groups"] = *groups;
    }
    if (!components.featureFlags)
        return context;
    if (std::optional<RoreDedProperties> flags = components.featureFlags->remoteConfig()->featureFlagsForEvents()) {
        RoreDedArray active;
        for (const auto& [key, value] : *flags) {
            context["$feature/" + key] = value;
            // A flag that is false is still reported under its own key but isn't listed as active.
            // For a = true, b = false and c = "v1", all three get a "$feature/" entry and the
            // active list holds a and c.
            if (value != RoreDedValue(false))
                active.push_back(key);
        }
        // With no active flag the key is left out instead of being sent as an empty list.
        if (!active.empty())
            context["$active_feature_flags"] = std::move(active);
    }
    return context;
}

// Times are held in seconds and written as whole milliseconds. A start of 1000.5 and an event at
// 1002.25 give a start of 1000500 and a duration of 1750. Without a session start, both entries
// are absent.
RoreDedProperties RoreDedSDK::sessionDebugProperties(const Components& components, RoreDedDate at)
{
    RoreDedProperties debug;
    if (std::optional<double> start = m_sessionManager->sessionStartTimestampSnapshot()) {
        double now = std::chrono::duration<double>(at.time_since_epoch()).count();
        debug["$sdk_debug_session_start"] = static_cast<int64_t>(std::trunc(*start * 1000));
        // An event dated before the session's start, as after a clock change, gives 0 and not a
        // negative duration.
        debug["$sdk_debug_current_session_duration"] = static_cast<int64_t>(std::trunc(std::max(0.0, now - *start) * 1000));
    }
    if (components.queue)
        debug["$sdk_debug_pending_queue_size"] = components.queue->depth();
    return debug;
}

// The configuration decides outright for never and always. For identifiedOnly the answer is yes
// once the user is identified, or once requirePersonProcessing has set the stored mark. Without a
// storage manager the answer is yes too.
bool RoreDedSDK::hasPersonProcessing(const Components& components)
{
    switch (components.config->personProfiles) {
    case RoreDedPersonProfiles::never:
        return false;
    case RoreDedPersonProfiles::always:
        return true;
    case RoreDedPersonProfiles::identifiedOnly:
        break;
    }
    if (!components.storageManager || components.storageManager->isIdentified())
        return true;
    return components.storageManager->isPersonProcessing();
}

// Tells the caller whether to go on, and has a lasting effect when it does: the mark it stores
// makes hasPersonProcessing true under identifiedOnly from then on.
bool RoreDedSDK::requirePersonProcessing(const Components& components, const std::string& functionName)
{
    if (components.config->personProfiles == RoreDedPersonProfiles::never) {
        roreDedLog(functionName + " was called, but `personProfiles` is set to `never`. This call will be ignored.");
        return false;
    }
    // The mark is read first, so repeated calls don't write it to storage again.
    if (components.storageManager && !components.storageManager->isPersonProcessing())
        components.storageManager->setPersonProcessing(true);
    return true;
}

// Does nothing when the client has no feature flags.
void RoreDedSDK::setPersonPropertiesForFlagsIfNeeded(const Components& components,
                                                     const std::optional<RoreDedProperties>& userProperties,
                                                     const std::optional<RoreDedProperties>& userPropertiesSetOnce)
{
    if (components.featureFlags)
        components.featureFlags->setPersonPropertiesForFlagsIfNeeded(userProperties, userPropertiesSetOnce);
}

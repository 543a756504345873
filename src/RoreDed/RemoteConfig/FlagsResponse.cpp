/*
 * Rewrites a flags answer into two flat dictionaries, one of values and one of payloads, and
 * interprets single cached values. normalizeFlagsResponse fills both dictionaries as locals and
 * puts them into the answer only after the loop has read every entry, so an unreadable entry
 * leaves the caller's dictionary unchanged. The other functions keep no state; servedFlagValue and
 * makeFeatureFlagResult turn a value of an unexpected kind into a disabled flag instead of
 * failing.
 */
#include "RoreDed/RemoteConfig/FlagsResponse.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <algorithm>

namespace {

// The payload kept in a flag's metadata, when there is one.
std::optional<RoreDedValue> metadataPayload(const RoreDedProperties& flag)
{
    std::optional<RoreDedProperties> metadata = entryAs<RoreDedProperties>(flag, "metadata");
    if (!metadata)
        return std::nullopt;
    auto payload = metadata->find("payload");
    if (payload == metadata->end())
        return std::nullopt;
    return payload->second;
}

} // namespace

bool normalizeFlagsResponse(RoreDedProperties& response)
{
    std::optional<RoreDedProperties> details = entryAs<RoreDedProperties>(response, "flags");
    if (!details)
        return true;
    RoreDedProperties featureFlags;
    RoreDedProperties payloads;
    for (const auto& [key, value] : *details) {
        const auto* flag = value.getIf<RoreDedProperties>();
        if (!flag)
            return false;
        auto variant = flag->find("variant");
        std::optional<bool> enabled = entryAs<bool>(*flag, "enabled");
        bool takesPayload = false;
        // The variant text wins over the Boolean: {"variant": "blue", "enabled": false} is stored
        // as "blue" and still takes its payload.
        if (variant != flag->end() && variant->second.is<std::string>()) {
            featureFlags.insert_or_assign(key, variant->second);
            takesPayload = true;
        } else if (enabled) {
            featureFlags.insert_or_assign(key, *enabled);
            takesPayload = *enabled;
        } else {
            return false;
        }
        // A disabled flag keeps its false entry but loses its payload.
        if (!takesPayload)
            continue;
        if (std::optional<RoreDedValue> payload = metadataPayload(*flag))
            payloads.insert_or_assign(key, std::move(*payload));
    }
    response.insert_or_assign("featureFlags", std::move(featureFlags));
    response.insert_or_assign("featureFlagPayloads", std::move(payloads));
    return true;
}

bool isFlagValue(const RoreDedValue& value)
{
    return value.is<std::string>() || value.is<bool>();
}

bool isFeatureFlagsQuotaLimited(const RoreDedProperties& response)
{
    auto entry = response.find("quotaLimited");
    if (entry == response.end())
        return false;
    const auto* limited = entry->second.getIf<RoreDedArray>();
    // One entry that is no text makes the whole list unreadable, so ["feature_flags", 3] counts as
    // not limited. An empty list passes this check and then fails the search below.
    if (!limited || !std::all_of(limited->begin(), limited->end(), [](const RoreDedValue& each) {
            return each.is<std::string>();
        }))
        return false;
    return std::find(limited->begin(), limited->end(), RoreDedValue("feature_flags")) != limited->end();
}

RoreDedValue servedFlagValue(const RoreDedValue& flagValue)
{
    return isFlagValue(flagValue) ? flagValue : RoreDedValue(false);
}

RoreDedFeatureFlagResult makeFeatureFlagResult(const std::string& key, const RoreDedValue& flagValue,
                                               const std::optional<RoreDedValue>& payload)
{
    bool enabled = false;
    std::optional<std::string> variant;
    // An empty text also counts as an enabled variant here.
    if (const auto* text = flagValue.getIf<std::string>()) {
        enabled = true;
        variant = *text;
    } else if (const auto* boolean = flagValue.getIf<bool>()) {
        enabled = *boolean;
    }
    // The payload as given is the fallback, replaced only when its text parses: the text {"a":1}
    // becomes a dictionary and 12 a number, while hello stays a text and is logged.
    std::optional<RoreDedValue> result = payload;
    if (payload) {
        if (const auto* text = payload->getIf<std::string>()) {
            if (std::optional<RoreDedValue> parsed = parseJSONValue(*text))
                result = std::move(*parsed);
            else
                roreDedLog("[RoreDed] Error parsing the object " + *text
                           + ": The data couldn't be read because it isn't in the correct format.");
        }
    }
    return RoreDedFeatureFlagResult(key, enabled, std::move(variant), std::move(result));
}

#include "RoreDed/RemoteConfig/FlagsResponse.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <algorithm>

namespace {

// The payload kept in a flag's metadata, when there is one.
std::optional<RoreDedValue> metadataPayload(const RoreDedProperties& flag)
{
    std::optional<RoreDedProperties> metadata = dictionaryEntry(flag, "metadata");
    if (!metadata)
        return std::nullopt;
    auto payload = metadata->find("payload");
    if (payload == metadata->end())
        return std::nullopt;
    return payload->second;
}

} // namespace

std::optional<RoreDedProperties> dictionaryEntry(const RoreDedProperties& dictionary, const std::string& key)
{
    auto entry = dictionary.find(key);
    if (entry == dictionary.end())
        return std::nullopt;
    if (const auto* value = entry->second.getIf<RoreDedProperties>())
        return *value;
    return std::nullopt;
}

std::optional<int64_t> integerEntry(const RoreDedProperties& dictionary, const std::string& key)
{
    auto entry = dictionary.find(key);
    if (entry == dictionary.end())
        return std::nullopt;
    // The value type keeps every integer that fits signed as signed; unsigned ones are beyond the range.
    if (const auto* value = entry->second.getIf<int64_t>())
        return *value;
    return std::nullopt;
}

std::optional<bool> booleanEntry(const RoreDedProperties& dictionary, const std::string& key)
{
    auto entry = dictionary.find(key);
    if (entry == dictionary.end())
        return std::nullopt;
    if (const auto* value = entry->second.getIf<bool>())
        return *value;
    return std::nullopt;
}

void normalizeFlagsResponse(RoreDedProperties& response)
{
    std::optional<RoreDedProperties> details = dictionaryEntry(response, "flags");
    if (!details)
        return;
    RoreDedProperties featureFlags;
    RoreDedProperties payloads;
    for (const auto& [key, value] : *details) {
        const auto* flag = value.getIf<RoreDedProperties>();
        if (!flag)
            continue;
        auto variant = flag->find("variant");
        std::optional<bool> enabled = booleanEntry(*flag, "enabled");
        bool takesPayload = false;
        if (variant != flag->end() && variant->second.is<std::string>()) {
            featureFlags.insert_or_assign(key, variant->second);
            takesPayload = true;
        } else if (enabled) {
            featureFlags.insert_or_assign(key, *enabled);
            takesPayload = *enabled;
        }
        if (!takesPayload)
            continue;
        if (std::optional<RoreDedValue> payload = metadataPayload(*flag))
            payloads.insert_or_assign(key, std::move(*payload));
    }
    response.insert_or_assign("featureFlags", std::move(featureFlags));
    response.insert_or_assign("featureFlagPayloads", std::move(payloads));
}

bool isFeatureFlagsQuotaLimited(const RoreDedProperties& response)
{
    auto entry = response.find("quotaLimited");
    if (entry == response.end())
        return false;
    const auto* limited = entry->second.getIf<RoreDedArray>();
    if (!limited || !std::all_of(limited->begin(), limited->end(), [](const RoreDedValue& each) {
            return each.is<std::string>();
        }))
        return false;
    return std::find(limited->begin(), limited->end(), RoreDedValue("feature_flags")) != limited->end();
}

RoreDedFeatureFlagResult makeFeatureFlagResult(const std::string& key, const RoreDedValue& flagValue,
                                               const std::optional<RoreDedValue>& payload)
{
    bool enabled = false;
    std::optional<std::string> variant;
    if (const auto* text = flagValue.getIf<std::string>()) {
        enabled = true;
        variant = *text;
    } else if (const auto* boolean = flagValue.getIf<bool>()) {
        enabled = *boolean;
    }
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

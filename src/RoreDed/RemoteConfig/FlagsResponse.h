#pragma once

#include "RoreDed/Models/RoreDedFeatureFlagResult.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <optional>
#include <string>

// Reading the flags endpoint's answer and the values it leaves in the cache.

// Brings an answer of the newer shape (a "flags" object of flag details) into the older one: "featureFlags"
// (flag key to its variant text, else its enabled Boolean) and "featureFlagPayloads" (the metadata payload of
// each variant or enabled flag) replace whatever the answer held under those keys. An answer without a "flags"
// object stays as it is. False, with the answer left as it was, when a flag of it cannot be read (an entry that is
// no object holding a variant text or an enabled Boolean): such an answer must change nothing that is cached.
[[nodiscard]] bool normalizeFlagsResponse(RoreDedProperties& response);

// Whether the value is one a flag can have: a variant text or a Boolean.
bool isFlagValue(const RoreDedValue& value);

// Whether the service refused to compute flags because the project's quota is used up.
bool isFeatureFlagsQuotaLimited(const RoreDedProperties& response);

// The entry of that key when it holds a T. Integers are read only as signed 64-bit values, so a number from
// outside that range, or a fractional one, counts as absent.
template<typename T>
std::optional<T> entryAs(const RoreDedProperties& dictionary, const std::string& key)
{
    auto entry = dictionary.find(key);
    if (entry == dictionary.end())
        return std::nullopt;
    if (const T* value = entry->second.getIf<T>())
        return *value;
    return std::nullopt;
}

// The value a read serves for a cached flag: a variant text or a Boolean as they are, anything else false.
RoreDedValue servedFlagValue(const RoreDedValue& flagValue);

// The answer for one cached flag: a text is an enabled variant, a Boolean the enabled state, anything else
// disabled. A payload text is read as a JSON document (a bare value too) and stays the text when it is none.
RoreDedFeatureFlagResult makeFeatureFlagResult(const std::string& key, const RoreDedValue& flagValue,
                                               const std::optional<RoreDedValue>& payload);

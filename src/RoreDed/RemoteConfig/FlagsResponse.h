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
// object stays as it is.
void normalizeFlagsResponse(RoreDedProperties& response);

// Whether the service refused to compute flags because the project's quota is used up.
bool isFeatureFlagsQuotaLimited(const RoreDedProperties& response);

// The entry of that key when it is a dictionary.
std::optional<RoreDedProperties> dictionaryEntry(const RoreDedProperties& dictionary, const std::string& key);
// The entry of that key when it is an integer that fits a signed 64-bit value: a larger or fractional number
// counts as absent.
std::optional<int64_t> integerEntry(const RoreDedProperties& dictionary, const std::string& key);
// The entry of that key when it is a Boolean.
std::optional<bool> booleanEntry(const RoreDedProperties& dictionary, const std::string& key);

// The answer for one cached flag: a text is an enabled variant, a Boolean the enabled state, anything else
// disabled. A payload text is read as a JSON document (a bare value too) and stays the text when it is none.
RoreDedFeatureFlagResult makeFeatureFlagResult(const std::string& key, const RoreDedValue& flagValue,
                                               const std::optional<RoreDedValue>& payload);

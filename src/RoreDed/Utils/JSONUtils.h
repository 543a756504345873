#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <optional>
#include <vector>

// A copy that JSON can carry: nothing for nothing or an empty dictionary. Top-level dates become ISO 8601 texts
// in UTC without fractions, URLs their absolute text; every other entry that is not a JSON value, at any depth,
// is dropped with a diagnostic naming its top-level key, and so is an entry one level down nesting deeper than
// `maximumDepth` (the dictionary itself counting as 1).
std::optional<RoreDedProperties> sanitizeDictionary(const std::optional<RoreDedProperties>& dictionary,
                                                    int maximumDepth = roreded::maximumJSONNestingDepth);

// The UTF-8 JSON of the sanitised dictionary, keys in sorted order; nothing for nothing or an empty dictionary.
std::optional<RoreDedData> toJSONData(const std::optional<RoreDedProperties>& dictionary);

// The document's top-level object; nothing when the data is no JSON, nests too deep, or is not an object.
std::optional<RoreDedProperties> fromJSONData(const RoreDedData& data);
std::optional<RoreDedProperties> fromJSONData(std::string_view text);

// Any JSON document (objects, arrays and bare values) with the same limits; nothing when it does not parse.
std::optional<RoreDedValue> parseJSONValue(std::string_view text);

// How a second dictionary merges into a first when both hold a key.
enum class MergePolicy {
    keepExisting, // the first dictionary keeps its value
    newWins,      // the second dictionary's value replaces it
};

void mergeProperties(RoreDedProperties& into, const RoreDedProperties& from, MergePolicy policy);
// The same, moving the entries over: under keep-existing, those of clashing keys stay behind in `from`.
void mergeProperties(RoreDedProperties& into, RoreDedProperties&& from, MergePolicy policy);

// The client's payload in a push notification's "roreded" entry: a dictionary as it is, or text holding a JSON
// object; nothing otherwise.
std::optional<RoreDedProperties> rorededPayload(const std::optional<RoreDedValue>& value);

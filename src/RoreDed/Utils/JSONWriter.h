#pragma once

#include "RoreDed/Utils/JSONUtils.h"

#include <optional>
#include <string>
#include <string_view>

// JSON text written in one pass straight from property values, with no copy or tree in between, by the rules of
// toJSONData: keys in sorted order, invalid UTF-8 in texts and keys as U+FFFD, each top-level entry sanitised (a
// date or URL there becomes text; a value holding what JSON cannot carry, or an array nesting too deep, drops its
// entry with a diagnostic), and an entry of a dictionary one level down dropped with a diagnostic when it would
// nest deeper than maximumJSONNestingDepth.
class JSONObjectWriter {
public:
    // Containers nest at most `maximumDepth` deep, the object itself counting as 1: less than
    // maximumJSONNestingDepth for an object that will travel further down in another document.
    explicit JSONObjectWriter(int maximumDepth = roreded::maximumJSONNestingDepth);

    // Adds one top-level entry. Keys must be valid UTF-8 and come in increasing order.
    void add(std::string_view key, const RoreDedProperties& dictionary);
    void addText(std::string_view key, std::string_view text);

    // The finished object.
    RoreDedData finish();

private:
    std::string m_text;
    int m_maximumDepth;
};

// The JSON object of the dictionary's entries, as toJSONData writes it.
std::string writeJSONObject(const RoreDedProperties& dictionary);

// The JSON text of any value, readable back by the client's reader: invalid UTF-8 in texts and keys becomes
// U+FFFD, and a dictionary entry at the top whose value would nest deeper than maximumJSONNestingDepth is dropped
// with a diagnostic. Nothing when the value holds what JSON cannot carry (non-finite numbers, dates, URLs,
// identifiers, other objects) or is itself an array nesting too deep.
std::optional<std::string> writeJSON(const RoreDedValue& value);

// The same with nothing left out: nothing at all when any part of the value nests too deep. For documents whose
// every part must arrive, such as upload bodies.
std::optional<std::string> writeWholeJSON(const RoreDedValue& value);

#pragma once

#include "RoreDed/Utils/RoreDedDates.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// The rules by which property values become JSON, walked once and told to a sink: the text writer writes them,
// the copy builder builds the sanitised copy, so both always agree. Invalid UTF-8 in texts and keys becomes
// U+FFFD (the sink repairs texts; the rules repair keys where repaired keys could meet), containers nest at most
// as deep as the walk allows (maximumJSONNestingDepth, or less for a value that will sit further down in another
// document), and what JSON cannot carry is never told.
//
// A sink offers: null(), boolean(bool), integer(int64_t), integer(uint64_t), number(double) for finite numbers,
// text(string_view) for any text, key(string_view) for a valid key starting an entry of the open object,
// openObject()/closeObject(), openArray()/closeArray(), beginElement() before each array element; mark() and
// rewind(mark) to forget what was told since, which may leave containers open; and a default-constructed sink
// whose take() gives one value as a Piece that put(piece) tells to another sink.

// How a walk treats its top level.
enum class JSONTop {
    // A dictionary whose entries are sanitised one by one: a date or URL there becomes text, an entry holding what
    // JSON cannot carry (or an array nesting too deep) is dropped with a diagnostic, an entry of a dictionary one
    // level down is dropped with a diagnostic when it nests too deep, and of keys meeting once repaired the first
    // kept wins.
    sanitised,
    // Any value, written whole or not at all: only an entry of a dictionary at the top is dropped (with a
    // diagnostic) for nesting too deep, and of keys meeting once repaired the last wins.
    plain,
    // As plain, but nothing is ever dropped: a value nesting too deep anywhere is not written at all.
    whole,
};

// How one value came out.
enum class JSONOutcome {
    written,
    notJSON, // it holds what JSON cannot carry: it was told only in part and must not be kept
    tooDeep, // a container in it nests deeper than the limit: told only in part
    dropped, // its entry was left out, with a diagnostic
};

template<typename Sink>
class JSONRules {
public:
    // The top-level value is depth 1.
    static constexpr int topLevel = 1;

    // Containers nest at most `maximumDepth` deep, the top-level value counting as 1.
    JSONRules(Sink& sink, JSONTop top, int maximumDepth = roreded::maximumJSONNestingDepth)
        : m_sink(sink)
        , m_top(top)
        , m_maximumDepth(maximumDepth)
    {
    }

    // One entry of a dictionary at `depth`: the key and the value, or nothing at all when the dictionary drops it.
    template<typename Element>
    JSONOutcome entry(std::string_view key, const Element& element, int depth)
    {
        auto start = m_sink.mark();
        m_sink.key(key);
        JSONOutcome outcome = entryValue(key, element, depth);
        if (outcome == JSONOutcome::dropped)
            m_sink.rewind(start);
        return outcome;
    }

    JSONOutcome dictionary(const RoreDedProperties& dictionary, int depth)
    {
        if (depth > m_maximumDepth)
            return JSONOutcome::tooDeep;
        auto hasValidKey = [](const auto& keyed) { return roreded::isValidUTF8(keyed.first); };
        if (!std::all_of(dictionary.begin(), dictionary.end(), hasValidKey))
            return dictionaryWithRepairedKeys(dictionary, depth);
        m_sink.openObject();
        JSONOutcome result = each(dictionary, [&](const auto& pair) { return entry(pair.first, pair.second, depth); });
        if (result != JSONOutcome::tooDeep)
            m_sink.closeObject();
        return result;
    }

    JSONOutcome value(const RoreDedValue& element, int depth)
    {
        return std::visit(
            [&](const auto& stored) -> JSONOutcome {
                using T = std::decay_t<decltype(stored)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    m_sink.null();
                else if constexpr (std::is_same_v<T, bool>)
                    m_sink.boolean(stored);
                else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
                    m_sink.integer(stored);
                else if constexpr (std::is_same_v<T, double>)
                    return number(stored);
                else if constexpr (std::is_same_v<T, std::string>)
                    m_sink.text(stored);
                else if constexpr (std::is_same_v<T, RoreDedArray>)
                    return array(stored, depth);
                else if constexpr (std::is_same_v<T, RoreDedProperties>)
                    return dictionary(stored, depth);
                else
                    return JSONOutcome::notJSON;
                return JSONOutcome::written;
            },
            element.storage());
    }

private:
    // The dictionaries that drop entries nesting too deep, so an entry is judged once, by its outermost
    // dictionary that may drop it; none for a walk that writes whole.
    int droppingDepth() const
    {
        switch (m_top) {
        case JSONTop::sanitised:
            return topLevel + 1;
        case JSONTop::plain:
            return topLevel;
        case JSONTop::whole:
            break;
        }
        return topLevel - 1;
    }

    // The value of an entry of a dictionary at `depth`, by the rules of that depth; `dropped` when the
    // dictionary leaves the entry out.
    template<typename Element>
    JSONOutcome entryValue(std::string_view key, const Element& element, int depth)
    {
        bool sanitises = m_top == JSONTop::sanitised && depth == topLevel;
        JSONOutcome outcome = sanitises ? sanitized(element) : value(element, depth + 1);
        bool drops = sanitises ? outcome != JSONOutcome::written
                               : depth == droppingDepth() && outcome == JSONOutcome::tooDeep;
        if (!drops)
            return outcome;
        roreded::reportUnserializableProperty(key);
        return JSONOutcome::dropped;
    }

    // A sanitised top-level value: dates and URLs there become text.
    JSONOutcome sanitized(const RoreDedValue& element)
    {
        if (const auto* url = element.getIf<RoreDedURL>()) {
            m_sink.text(url->absoluteString());
            return JSONOutcome::written;
        }
        if (const auto* date = element.getIf<RoreDedDate>()) {
            m_sink.text(toISO8601SecondsString(*date));
            return JSONOutcome::written;
        }
        return value(element, topLevel + 1);
    }

    JSONOutcome sanitized(const RoreDedProperties& element) { return dictionary(element, topLevel + 1); }

    JSONOutcome value(const RoreDedProperties& element, int depth) { return dictionary(element, depth); }

    JSONOutcome number(double number)
    {
        if (!std::isfinite(number))
            return JSONOutcome::notJSON;
        m_sink.number(number);
        return JSONOutcome::written;
    }

    JSONOutcome array(const RoreDedArray& array, int depth)
    {
        if (depth > m_maximumDepth)
            return JSONOutcome::tooDeep;
        m_sink.openArray();
        JSONOutcome result = each(array, [&](const RoreDedValue& element) {
            m_sink.beginElement();
            return value(element, depth + 1);
        });
        if (result != JSONOutcome::tooDeep)
            m_sink.closeArray();
        return result;
    }

    // Tells each part of a container in turn, stopping at the first that nests too deep: `notJSON` when any part
    // holds what JSON cannot carry.
    template<typename Container, typename Tell>
    static JSONOutcome each(const Container& parts, const Tell& tell)
    {
        JSONOutcome result = JSONOutcome::written;
        for (const auto& part : parts) {
            JSONOutcome outcome = tell(part);
            if (outcome == JSONOutcome::tooDeep)
                return outcome;
            if (outcome == JSONOutcome::notJSON)
                result = outcome;
        }
        return result;
    }

    // Keys that differ only in invalid bytes meet once repaired: the entries come out in the order of their
    // repaired keys, each told to a sink of its own first.
    JSONOutcome dictionaryWithRepairedKeys(const RoreDedProperties& dictionary, int depth)
    {
        bool firstWins = m_top == JSONTop::sanitised && depth == topLevel;
        std::map<std::string, std::pair<typename Sink::Piece, JSONOutcome>> told;
        for (const auto& [key, element] : dictionary) {
            Sink sink;
            JSONOutcome outcome = JSONRules(sink, m_top, m_maximumDepth).entryValue(key, element, depth);
            if (outcome == JSONOutcome::tooDeep)
                return outcome;
            if (outcome == JSONOutcome::dropped)
                continue;
            std::pair<typename Sink::Piece, JSONOutcome> piece{sink.take(), outcome};
            if (firstWins)
                told.emplace(roreded::replacingInvalidUTF8(key), std::move(piece));
            else
                told.insert_or_assign(roreded::replacingInvalidUTF8(key), std::move(piece));
        }
        m_sink.openObject();
        JSONOutcome result = JSONOutcome::written;
        for (auto& [key, piece] : told) {
            m_sink.key(key);
            m_sink.put(std::move(piece.first));
            if (piece.second == JSONOutcome::notJSON)
                result = piece.second;
        }
        m_sink.closeObject();
        return result;
    }

    Sink& m_sink;
    JSONTop m_top;
    int m_maximumDepth;
};

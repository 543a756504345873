#include "RoreDed/Utils/JSONWriter.h"

#include "RoreDed/Utils/RoreDedDates.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

namespace {

// How one value came out.
enum class Outcome {
    written,
    notJSON, // it holds what JSON cannot carry: the text is written but must not be kept
    tooDeep, // a container in it nests deeper than the limit: written only in part
    dropped, // its entry was left out, with a diagnostic
};

// The top-level object is depth 1; the dictionaries one level down are the ones that drop entries nesting too
// deep, so an entry is judged once, by its outermost dictionary below the top.
constexpr int topLevel = 1;
constexpr int droppingDepth = 2;

bool hasValidKeys(const RoreDedProperties& dictionary)
{
    return std::all_of(dictionary.begin(), dictionary.end(), [](const auto& entry) { return isValidUTF8(entry.first); });
}

class ValueWriter {
public:
    explicit ValueWriter(std::string& out) : m_out(out) {}

    // One entry of a dictionary at `depth`: a separator when it is not the first, the key and the value, or
    // nothing at all when the dictionary drops it.
    template<typename Element>
    Outcome entry(std::string_view key, const Element& element, int depth)
    {
        size_t start = m_out.size();
        entryKey(key);
        Outcome outcome = entryValue(key, element, depth);
        if (outcome == Outcome::dropped)
            m_out.resize(start);
        return outcome;
    }

    // The separator when the entry is not the first of the open object, and its key.
    void entryKey(std::string_view key)
    {
        if (m_out.back() != '{')
            m_out += ',';
        text(key);
        m_out += ':';
    }

    Outcome dictionary(const RoreDedProperties& dictionary, int depth)
    {
        if (depth > maximumJSONNestingDepth)
            return Outcome::tooDeep;
        if (!hasValidKeys(dictionary))
            return dictionaryWithRepairedKeys(dictionary, depth);
        m_out += '{';
        Outcome result = Outcome::written;
        for (const auto& [key, element] : dictionary) {
            Outcome outcome = entry(key, element, depth);
            if (outcome == Outcome::tooDeep)
                return outcome;
            if (outcome == Outcome::notJSON)
                result = outcome;
        }
        m_out += '}';
        return result;
    }

    // The text with invalid UTF-8 as U+FFFD, escaped as the JSON library escapes it.
    void text(std::string_view text)
    {
        m_out += '"';
        size_t plain = 0; // where the run of bytes copied as they are starts
        for (size_t index = 0; index < text.size();) {
            auto byte = static_cast<unsigned char>(text[index]);
            if (byte >= 0x80) {
                if (size_t length = utf8SequenceLength(text, index)) {
                    index += length;
                    continue;
                }
                m_out.append(text.substr(plain, index - plain));
                m_out += "\xEF\xBF\xBD";
                plain = ++index;
                continue;
            }
            if (byte >= 0x20 && byte != '"' && byte != '\\') {
                ++index;
                continue;
            }
            m_out.append(text.substr(plain, index - plain));
            escape(byte);
            plain = ++index;
        }
        m_out.append(text.substr(plain));
        m_out += '"';
    }

private:
    // The value of an entry of a dictionary at `depth`, by the rules of that depth; `dropped` when the
    // dictionary leaves the entry out.
    template<typename Element>
    Outcome entryValue(std::string_view key, const Element& element, int depth)
    {
        Outcome outcome = depth == topLevel ? sanitized(element) : value(element, depth + 1);
        bool drops = depth == topLevel ? outcome != Outcome::written
                                       : depth == droppingDepth && outcome == Outcome::tooDeep;
        if (!drops)
            return outcome;
        reportUnserializableProperty(key);
        return Outcome::dropped;
    }

    // A top-level value: dates and URLs there become text.
    Outcome sanitized(const RoreDedValue& element)
    {
        if (const auto* url = element.getIf<RoreDedURL>()) {
            text(url->absoluteString());
            return Outcome::written;
        }
        if (const auto* date = element.getIf<RoreDedDate>()) {
            text(toISO8601SecondsString(*date));
            return Outcome::written;
        }
        return value(element, topLevel + 1);
    }

    Outcome sanitized(const RoreDedProperties& element) { return dictionary(element, topLevel + 1); }

    Outcome value(const RoreDedProperties& element, int depth) { return dictionary(element, depth); }

    Outcome value(const RoreDedValue& element, int depth)
    {
        return std::visit(
            [&](const auto& stored) -> Outcome {
                using T = std::decay_t<decltype(stored)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    m_out += "null";
                else if constexpr (std::is_same_v<T, bool>)
                    m_out += stored ? "true" : "false";
                else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
                    integer(stored);
                else if constexpr (std::is_same_v<T, double>)
                    return number(stored);
                else if constexpr (std::is_same_v<T, std::string>)
                    text(stored);
                else if constexpr (std::is_same_v<T, RoreDedArray>)
                    return array(stored, depth);
                else if constexpr (std::is_same_v<T, RoreDedProperties>)
                    return dictionary(stored, depth);
                else
                    return Outcome::notJSON;
                return Outcome::written;
            },
            element.storage());
    }

    Outcome array(const RoreDedArray& array, int depth)
    {
        if (depth > maximumJSONNestingDepth)
            return Outcome::tooDeep;
        m_out += '[';
        Outcome result = Outcome::written;
        for (const RoreDedValue& element : array) {
            if (m_out.back() != '[')
                m_out += ',';
            Outcome outcome = value(element, depth + 1);
            if (outcome == Outcome::tooDeep)
                return outcome;
            if (outcome == Outcome::notJSON)
                result = outcome;
        }
        m_out += ']';
        return result;
    }

    // Keys that differ only in invalid bytes meet once repaired: at the top level the first entry kept wins, below
    // it the last, and the entries come out in the order of their repaired keys.
    Outcome dictionaryWithRepairedKeys(const RoreDedProperties& dictionary, int depth)
    {
        std::map<std::string, std::pair<std::string, Outcome>> written;
        for (const auto& [key, element] : dictionary) {
            std::string text;
            Outcome outcome = ValueWriter(text).entryValue(key, element, depth);
            if (outcome == Outcome::tooDeep)
                return outcome;
            if (outcome == Outcome::dropped)
                continue;
            std::pair<std::string, Outcome> piece{std::move(text), outcome};
            if (depth == topLevel)
                written.emplace(replacingInvalidUTF8(key), std::move(piece));
            else
                written.insert_or_assign(replacingInvalidUTF8(key), std::move(piece));
        }
        m_out += '{';
        Outcome result = Outcome::written;
        for (const auto& [key, piece] : written) {
            entryKey(key);
            m_out += piece.first;
            if (piece.second == Outcome::notJSON)
                result = piece.second;
        }
        m_out += '}';
        return result;
    }

    template<typename Integer>
    void integer(Integer number)
    {
        char digits[24];
        m_out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
    }

    // Finite numbers in the JSON library's shortest form that reads back the same.
    Outcome number(double number)
    {
        if (!std::isfinite(number))
            return Outcome::notJSON;
        char digits[64];
        m_out.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, number));
        return Outcome::written;
    }

    void escape(unsigned char byte)
    {
        switch (byte) {
        case '"':
            m_out += "\\\"";
            return;
        case '\\':
            m_out += "\\\\";
            return;
        case '\b':
            m_out += "\\b";
            return;
        case '\f':
            m_out += "\\f";
            return;
        case '\n':
            m_out += "\\n";
            return;
        case '\r':
            m_out += "\\r";
            return;
        case '\t':
            m_out += "\\t";
            return;
        default:
            static constexpr char hex[] = "0123456789abcdef";
            m_out += "\\u00";
            m_out += hex[byte >> 4];
            m_out += hex[byte & 0xF];
        }
    }

    std::string& m_out;
};

} // namespace

JSONObjectWriter::JSONObjectWriter()
{
    m_text.reserve(1024);
    m_text += '{';
}

void JSONObjectWriter::add(std::string_view key, const RoreDedProperties& dictionary)
{
    ValueWriter(m_text).entry(key, dictionary, topLevel);
}

void JSONObjectWriter::addText(std::string_view key, std::string_view text)
{
    ValueWriter writer(m_text);
    writer.entryKey(key);
    writer.text(text);
}

RoreDedData JSONObjectWriter::finish()
{
    m_text += '}';
    return RoreDedData(m_text.begin(), m_text.end());
}

std::string writeJSONObject(const RoreDedProperties& dictionary)
{
    std::string text;
    text.reserve(1024);
    ValueWriter(text).dictionary(dictionary, topLevel);
    return text;
}

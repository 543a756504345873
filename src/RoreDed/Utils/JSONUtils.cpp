#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/JSONRules.h"
#include "RoreDed/Utils/JSONValueSink.h"
#include "RoreDed/Utils/JSONWriter.h"

#include "RoreDed/Runtime/RoreDedLog.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// Builds a value straight from the parser's events, refusing documents that nest deeper than the limit and
// numbers that do not fit a double, without ever throwing.
class ValueBuilder final : public nlohmann::json::json_sax_t {
public:
    RoreDedValue takeResult() { return m_sink.take(); }

    bool null() override { return add(RoreDedValue(nullptr)); }
    bool boolean(bool value) override { return add(RoreDedValue(value)); }
    bool number_integer(number_integer_t value) override { return add(RoreDedValue(static_cast<int64_t>(value))); }
    // The parser reports every non-negative integer as unsigned; only those beyond the signed range stay so.
    bool number_unsigned(number_unsigned_t value) override { return add(RoreDedValue(static_cast<uint64_t>(value))); }
    bool number_float(number_float_t value, const string_t&) override
    {
        return std::isfinite(value) && add(RoreDedValue(static_cast<double>(value)));
    }
    bool string(string_t& value) override { return add(RoreDedValue(std::move(value))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open([this] { m_sink.openObject(); }); }
    bool key(string_t& key) override
    {
        m_sink.key(std::move(key));
        return true;
    }
    bool end_object() override
    {
        m_sink.closeObject();
        return true;
    }
    bool start_array(std::size_t) override { return open([this] { m_sink.openArray(); }); }
    bool end_array() override
    {
        m_sink.closeArray();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    template<typename Open>
    bool open(const Open& open)
    {
        if (m_sink.openContainers() >= static_cast<size_t>(roreded::maximumJSONNestingDepth))
            return false;
        open();
        return true;
    }

    bool add(RoreDedValue value)
    {
        m_sink.add(std::move(value));
        return true;
    }

    JSONValueSink m_sink;
};

bool isHighSurrogate(uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The UTF-16 unit of a "\uXXXX" escape starting at the index, if one does.
std::optional<uint32_t> escapedUnit(std::string_view text, size_t index)
{
    if (index + 6 > text.size() || text[index] != '\\' || text[index + 1] != 'u')
        return std::nullopt;
    uint32_t unit = 0;
    for (size_t offset = 2; offset < 6; ++offset) {
        char digit = text[index + offset];
        unit <<= 4;
        if (digit >= '0' && digit <= '9')
            unit |= static_cast<uint32_t>(digit - '0');
        else if (digit >= 'a' && digit <= 'f')
            unit |= static_cast<uint32_t>(digit - 'a' + 10);
        else if (digit >= 'A' && digit <= 'F')
            unit |= static_cast<uint32_t>(digit - 'A' + 10);
        else
            return std::nullopt;
    }
    return unit;
}

bool isNumberCharacter(char character)
{
    return (character >= '0' && character <= '9') || character == '-' || character == '+' || character == '.'
        || character == 'e' || character == 'E';
}

// The power of ten of the number text's leading significant digit, such as 2 for 123.4 and -403 for 0.01e-401;
// exponents beyond any double's reach are clamped, which keeps their sign.
int64_t decimalMagnitude(std::string_view number)
{
    size_t exponentStart = number.find_first_of("eE");
    std::string_view mantissa = number.substr(0, exponentStart);
    int64_t exponent = 0;
    if (exponentStart != std::string_view::npos) {
        std::string_view digits = number.substr(exponentStart + 1);
        bool negative = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+'))
            digits.remove_prefix(1);
        for (char digit : digits)
            exponent = std::min<int64_t>(exponent * 10 + (digit - '0'), 1'000'000);
        if (negative)
            exponent = -exponent;
    }
    size_t point = mantissa.find('.');
    size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos)
        return exponent;
    size_t integerEnd = point == std::string_view::npos ? mantissa.size() : point;
    int64_t leading = first < integerEnd ? static_cast<int64_t>(integerEnd - first) - 1
                                         : -static_cast<int64_t>(first - point);
    return leading + exponent;
}

// How the repair pass writes a well-formed number beyond a double's range: a number too large, such as 1e400, as
// null; one too small, such as 1e-400, as the zero the parser itself reads it as. Nothing for a number in range.
std::optional<std::string_view> outOfRangeReplacement(std::string_view number)
{
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc::result_out_of_range)
        return std::nullopt;
    if (decimalMagnitude(number) >= 0)
        return "null";
    return number.starts_with('-') ? "-0.0" : "0.0";
}

// The document with what would make the parser refuse all of it written readably: every escaped surrogate
// without its partner as U+FFFD, every number too large for a double as null (with a diagnostic) and every one too
// small as zero. Nothing when there is no such thing to repair.
std::optional<std::string> repairedDocument(std::string_view text)
{
    std::string repaired;
    repaired.reserve(text.size());
    bool inString = false;
    bool changed = false;
    for (size_t index = 0; index < text.size();) {
        char character = text[index];
        if (!inString) {
            if (character == '-' || (character >= '0' && character <= '9')) {
                size_t end = index;
                while (end < text.size() && isNumberCharacter(text[end]))
                    ++end;
                std::string_view number = text.substr(index, end - index);
                if (std::optional<std::string_view> replacement = outOfRangeReplacement(number)) {
                    if (*replacement == "null")
                        roreDedLog("JSON number " + std::string(number) + " is out of range, read as null");
                    repaired += *replacement;
                    changed = true;
                } else {
                    repaired.append(number);
                }
                index = end;
                continue;
            }
            inString = character == '"';
            repaired += character;
            ++index;
            continue;
        }
        if (character != '\\') {
            inString = character != '"';
            repaired += character;
            ++index;
            continue;
        }
        std::optional<uint32_t> unit = escapedUnit(text, index);
        if (!unit) {
            // Any other escape: copy it whole so an escaped quote or backslash is not misread.
            repaired.append(text.substr(index, std::min<size_t>(2, text.size() - index)));
            index += 2;
            continue;
        }
        std::optional<uint32_t> next = escapedUnit(text, index + 6);
        if (isHighSurrogate(*unit) && next && isLowSurrogate(*next)) {
            repaired.append(text.substr(index, 12));
            index += 12;
            continue;
        }
        if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
            repaired += "\\ufffd";
            changed = true;
        } else {
            repaired.append(text.substr(index, 6));
        }
        index += 6;
    }
    if (!changed)
        return std::nullopt;
    return repaired;
}

} // namespace

std::optional<RoreDedValue> parseJSONValue(std::string_view text)
{
    auto parse = [](std::string_view document) -> std::optional<RoreDedValue> {
        ValueBuilder builder;
        try {
            if (!nlohmann::json::sax_parse(document.begin(), document.end(), &builder))
                return std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
        return builder.takeResult();
    };
    if (std::optional<RoreDedValue> value = parse(text))
        return value;
    // Only a refused document pays for the repair pass.
    if (std::optional<std::string> repaired = repairedDocument(text))
        return parse(*repaired);
    return std::nullopt;
}

std::optional<RoreDedProperties> fromJSONData(std::string_view text)
{
    std::optional<RoreDedValue> value = parseJSONValue(text);
    if (!value)
        return std::nullopt;
    if (const auto* dictionary = value->getIf<RoreDedProperties>())
        return *dictionary;
    return std::nullopt;
}

std::optional<RoreDedProperties> fromJSONData(const RoreDedData& data)
{
    return fromJSONData(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<RoreDedProperties> sanitizeDictionary(const std::optional<RoreDedProperties>& dictionary,
                                                    int maximumDepth)
{
    if (!dictionary || dictionary->empty())
        return std::nullopt;
    using CopyRules = JSONRules<JSONValueSink>;
    JSONValueSink sink;
    CopyRules(sink, JSONTop::sanitised, maximumDepth).dictionary(*dictionary, CopyRules::topLevel);
    RoreDedValue copy = sink.take();
    return std::move(*copy.getIf<RoreDedProperties>());
}

std::optional<RoreDedData> toJSONData(const std::optional<RoreDedProperties>& dictionary)
{
    if (!dictionary || dictionary->empty())
        return std::nullopt;
    std::string text = writeJSONObject(*dictionary);
    return RoreDedData(text.begin(), text.end());
}

void mergeProperties(RoreDedProperties& into, const RoreDedProperties& from, MergePolicy policy)
{
    for (const auto& [key, value] : from) {
        if (policy == MergePolicy::newWins)
            into.insert_or_assign(key, value);
        else
            into.emplace(key, value);
    }
}

void mergeProperties(RoreDedProperties& into, RoreDedProperties&& from, MergePolicy policy)
{
    if (policy == MergePolicy::keepExisting) {
        into.merge(from);
        return;
    }
    for (auto& [key, value] : from)
        into.insert_or_assign(key, std::move(value));
}

std::optional<RoreDedProperties> rorededPayload(const std::optional<RoreDedValue>& value)
{
    if (!value)
        return std::nullopt;
    if (const auto* dictionary = value->getIf<RoreDedProperties>())
        return *dictionary;
    if (const auto* text = value->getIf<std::string>()) {
        if (std::optional<RoreDedProperties> payload = fromJSONData(std::string_view(*text)))
            return payload;
        roreDedLog("Push notification 'roreded' payload is not a JSON object; ignoring.");
    }
    return std::nullopt;
}

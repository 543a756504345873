#include "RoreDed/Utils/JSONUtils.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedDates.h"

#include <cmath>
#include <limits>

namespace {

// Builds a value straight from the parser's events, refusing documents that nest deeper than the limit and
// numbers that do not fit a double, without ever throwing.
class ValueBuilder final : public nlohmann::json::json_sax_t {
public:
    std::optional<RoreDedValue> takeResult() { return std::move(m_result); }

    bool null() override { return add(RoreDedValue(nullptr)); }
    bool boolean(bool value) override { return add(RoreDedValue(value)); }
    bool number_integer(number_integer_t value) override { return add(RoreDedValue(static_cast<int64_t>(value))); }
    // The parser reports every non-negative integer as unsigned; only those beyond the signed range stay so.
    bool number_unsigned(number_unsigned_t value) override
    {
        if (value <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max()))
            return add(RoreDedValue(static_cast<int64_t>(value)));
        return add(RoreDedValue(static_cast<uint64_t>(value)));
    }
    bool number_float(number_float_t value, const string_t&) override
    {
        return std::isfinite(value) && add(RoreDedValue(static_cast<double>(value)));
    }
    bool string(string_t& value) override { return add(RoreDedValue(std::move(value))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& key) override
    {
        m_frames.back().key = std::move(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    struct Frame {
        bool isObject = false;
        RoreDedProperties object;
        RoreDedArray array;
        std::string key;
    };

    bool open(bool isObject)
    {
        if (m_frames.size() >= static_cast<size_t>(maximumJSONNestingDepth))
            return false;
        m_frames.push_back(Frame{isObject, {}, {}, {}});
        return true;
    }

    bool close()
    {
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        return frame.isObject ? add(RoreDedValue(std::move(frame.object))) : add(RoreDedValue(std::move(frame.array)));
    }

    bool add(RoreDedValue value)
    {
        if (m_frames.empty()) {
            m_result = std::move(value);
            return true;
        }
        Frame& frame = m_frames.back();
        if (frame.isObject)
            frame.object.insert_or_assign(std::move(frame.key), std::move(value));
        else
            frame.array.push_back(std::move(value));
        return true;
    }

    std::vector<Frame> m_frames;
    std::optional<RoreDedValue> m_result;
};

} // namespace

std::optional<RoreDedValue> parseJSONValue(std::string_view text)
{
    ValueBuilder builder;
    try {
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder))
            return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return builder.takeResult();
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

std::optional<RoreDedProperties> sanitizeDictionary(const std::optional<RoreDedProperties>& dictionary)
{
    if (!dictionary || dictionary->empty())
        return std::nullopt;
    RoreDedProperties sanitized;
    for (const auto& [key, value] : *dictionary) {
        if (isValidUTF8(key) && value.isJSONValue()) {
            sanitized.emplace(key, value);
        } else if (const auto* url = value.getIf<RoreDedURL>(); url && isValidUTF8(key)) {
            sanitized.emplace(key, url->absoluteString());
        } else if (const auto* date = value.getIf<RoreDedDate>(); date && isValidUTF8(key)) {
            sanitized.emplace(key, toISO8601SecondsString(*date));
        } else {
            roreDedLog("property: " + key + " isn't serializable, dropping the item");
        }
    }
    return sanitized;
}

std::optional<RoreDedData> toJSONData(const std::optional<RoreDedProperties>& dictionary)
{
    std::optional<RoreDedProperties> sanitized = sanitizeDictionary(dictionary);
    if (!sanitized)
        return std::nullopt;
    try {
        std::optional<nlohmann::json> json = RoreDedValue(std::move(*sanitized)).toJson();
        if (!json) {
            roreDedLog("Failed to serialize dictionary to JSON: the dictionary holds a value JSON cannot carry");
            return std::nullopt;
        }
        std::string text = json->dump();
        return RoreDedData(text.begin(), text.end());
    } catch (const std::exception& error) {
        roreDedLog(std::string("Failed to serialize dictionary to JSON: ") + error.what());
        return std::nullopt;
    }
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

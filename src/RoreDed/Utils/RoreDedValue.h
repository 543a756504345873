#pragma once

#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Utils/RoreDedURL.h"
#include "RoreDed/Utils/RoreDedUUID.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

class RoreDedValue;

namespace roreded {

// Documents nest at most this deep: the reader refuses deeper ones rather than risk the stack, and the writer
// never writes one it could not read back.
inline constexpr int maximumJSONNestingDepth = 128;

} // namespace roreded

// A property dictionary: text keys, any values, iterated in key order.
using RoreDedProperties = std::map<std::string, RoreDedValue>;
using RoreDedArray = std::vector<RoreDedValue>;
// Bytes in memory: JSON documents, request bodies, compressed output.
using RoreDedData = std::vector<uint8_t>;

// Something the caller handed in that is no kind of JSON value: kept only so it can be recognised and dropped.
struct RoreDedOpaque {
    std::string typeName;
    std::shared_ptr<const void> object;

    bool operator==(const RoreDedOpaque& other) const { return object == other.object && typeName == other.typeName; }
};

// One property value. Besides what JSON can carry it holds what callers may pass that JSON cannot: dates, URLs,
// identifiers, non-finite numbers, text that is not valid UTF-8 and other objects. The sanitiser decides what of
// these survives on the way to JSON. Integers are kept signed wherever they fit, so equal numbers compare equal
// however they were made; only unsigned values beyond the signed range stay unsigned.
class RoreDedValue {
public:
    using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, RoreDedArray,
                                 RoreDedProperties, RoreDedDate, RoreDedURL, RoreDedUUID, RoreDedOpaque>;

    RoreDedValue() : m_storage(nullptr) {}
    RoreDedValue(std::nullptr_t) : m_storage(nullptr) {}
    RoreDedValue(bool value) : m_storage(value) {}
    template<typename Integer>
        requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>)
    RoreDedValue(Integer value)
    {
        if constexpr (std::is_signed_v<Integer>)
            m_storage = static_cast<int64_t>(value);
        else if (static_cast<uint64_t>(value) <= static_cast<uint64_t>(INT64_MAX))
            m_storage = static_cast<int64_t>(value);
        else
            m_storage = static_cast<uint64_t>(value);
    }
    RoreDedValue(double value) : m_storage(value) {}
    RoreDedValue(float value) : m_storage(static_cast<double>(value)) {}
    // A null C text is null, not a text read through a null pointer.
    RoreDedValue(const char* value) : m_storage(nullptr)
    {
        if (value)
            m_storage = std::string(value);
    }
    RoreDedValue(std::string value) : m_storage(std::move(value)) {}
    RoreDedValue(RoreDedArray value) : m_storage(std::move(value)) {}
    RoreDedValue(RoreDedProperties value) : m_storage(std::move(value)) {}
    RoreDedValue(RoreDedDate value) : m_storage(value) {}
    RoreDedValue(RoreDedURL value) : m_storage(std::move(value)) {}
    RoreDedValue(RoreDedUUID value) : m_storage(value) {}
    RoreDedValue(RoreDedOpaque value) : m_storage(std::move(value)) {}
    // Copied and taken apart level by level, so no depth of nesting can exhaust the stack.
    ~RoreDedValue();
    RoreDedValue(const RoreDedValue& other);
    RoreDedValue(RoreDedValue&&) noexcept = default;
    RoreDedValue& operator=(const RoreDedValue& other);
    RoreDedValue& operator=(RoreDedValue&&) noexcept = default;

    // The value of a parsed JSON document.
    static RoreDedValue fromJson(const nlohmann::json& json);

    // Whether JSON can carry this value as it is: text in valid UTF-8, Booleans, integers, finite numbers, null,
    // and arrays and dictionaries of those at every depth.
    bool isJSONValue() const;
    // The JSON form as a tree: writeJSON's text, read back.
    std::optional<nlohmann::json> toJson() const;

    template<typename T>
    const T* getIf() const
    {
        return std::get_if<T>(&m_storage);
    }
    template<typename T>
    T* getIf()
    {
        return std::get_if<T>(&m_storage);
    }
    template<typename T>
    bool is() const
    {
        return std::holds_alternative<T>(m_storage);
    }
    bool isNull() const { return is<std::nullptr_t>(); }

    const Storage& storage() const { return m_storage; }

    bool operator==(const RoreDedValue& other) const;

private:
    Storage m_storage;
};

namespace roreded {

// The length of the well-formed UTF-8 sequence at the index, or 0 when none starts there.
size_t utf8SequenceLength(std::string_view text, size_t index);
// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or code points beyond U+10FFFF).
bool isValidUTF8(std::string_view text);
// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view text);

// Appends the text with every byte that starts no well-formed sequence replaced by U+FFFD, handing each ASCII
// byte that `escapes` picks to `escape` instead of copying it. Runs of bytes kept as they are go in whole.
template<typename Escapes, typename Escape>
void appendRepairedUTF8(std::string& out, std::string_view text, const Escapes& escapes, const Escape& escape)
{
    size_t plain = 0; // where the run of bytes copied as they are starts
    for (size_t index = 0; index < text.size();) {
        auto byte = static_cast<unsigned char>(text[index]);
        if (byte >= 0x80) {
            if (size_t length = utf8SequenceLength(text, index)) {
                index += length;
                continue;
            }
            out.append(text.substr(plain, index - plain));
            out += "\xEF\xBF\xBD";
            plain = ++index;
            continue;
        }
        if (!escapes(byte)) {
            ++index;
            continue;
        }
        out.append(text.substr(plain, index - plain));
        escape(byte);
        plain = ++index;
    }
    out.append(text.substr(plain));
}

// Says, as a diagnostic, that the dictionary entry of that key is dropped because JSON cannot carry it.
void reportUnserializableProperty(std::string_view key);

} // namespace roreded

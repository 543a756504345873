/*
 * Checks and repairs UTF-8, and copies, destroys, converts and validates property values. Copying,
 * destruction and the JSON check walk nested containers with an explicit list of pending work
 * instead of recursion, while fromJson calls itself for each level. The check relies on the UTF-8
 * validation for both texts and keys. Conversion to a JSON tree goes through the writer, so the
 * writer's refusals apply there too.
 */
#include "RoreDed/Utils/RoreDedValue.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/JSONWriter.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace roreded {

// The index must be inside the text, as its byte is read unchecked. The lead byte gives the length
// and the top bits, and each continuation byte adds six more: C3 A9 gives 3 << 6 | 0x29, which is
// U+00E9.
size_t utf8SequenceLength(std::string_view text, size_t index)
{
    auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x80)
        return 1;
    size_t length = 0;
    uint32_t codePoint = 0;
    // The lowest code point that needs this many bytes; anything below it is an overlong form.
    uint32_t smallest = 0;
    if ((byte & 0xE0) == 0xC0) {
        length = 2;
        codePoint = byte & 0x1F;
        smallest = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        codePoint = byte & 0x0F;
        smallest = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
        codePoint = byte & 0x07;
        smallest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes could be read.
    if (index + length > text.size())
        return 0;
    for (size_t offset = 1; offset < length; ++offset) {
        auto continuation = static_cast<unsigned char>(text[index + offset]);
        if ((continuation & 0xC0) != 0x80)
            return 0;
        codePoint = codePoint << 6 | (continuation & 0x3F);
    }
    // C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800 and
    // is refused as a surrogate.
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool isValidUTF8(std::string_view text)
{
    for (size_t index = 0, length = 0; index < text.size(); index += length) {
        // Most text is ASCII: only other bytes need the sequence decoded.
        if (static_cast<unsigned char>(text[index]) < 0x80)
            length = 1;
        else if ((length = utf8SequenceLength(text, index)) == 0)
            return false;
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view text)
{
    std::string repaired;
    repaired.reserve(text.size());
    // No byte is picked for escaping, so only the repair takes place: in C3 followed by "b", C3
    // becomes U+FFFD and "b" is kept.
    appendRepairedUTF8(repaired, text, [](unsigned char) { return false; }, [](unsigned char) {});
    return repaired;
}

void reportUnserializableProperty(std::string_view key)
{
    // The key may itself be invalid UTF-8, so it is repaired before it goes into the message.
    roreDedLog("property: " + replacingInvalidUTF8(key) + " isn't serializable, dropping the item");
}

} // namespace roreded

namespace {

bool isContainer(const RoreDedValue& value)
{
    return value.is<RoreDedArray>() || value.is<RoreDedProperties>();
}

} // namespace

RoreDedValue::RoreDedValue(const RoreDedValue& other)
    : m_storage(nullptr)
{
    // Values without children are copied directly, with no need for the list.
    if (!isContainer(other)) {
        m_storage = other.m_storage;
        return;
    }
    // Each container is made at its final size first, so the places its children are copied into stay put.
    std::vector<std::pair<const RoreDedValue*, RoreDedValue*>> pending{{&other, this}};
    while (!pending.empty()) {
        // The pair is copied out, because pop_back destroys the entry and the pushes below may
        // move the list's memory.
        auto [source, target] = pending.back();
        pending.pop_back();
        if (const auto* array = source->getIf<RoreDedArray>()) {
            // For [[1], 2] this makes two nulls, then queues both children; each null is
            // overwritten when its pair is taken from the list.
            RoreDedArray& copy = target->m_storage.emplace<RoreDedArray>(array->size());
            for (size_t index = 0; index < array->size(); ++index)
                pending.emplace_back(&(*array)[index], &copy[index]);
        } else if (const auto* dictionary = source->getIf<RoreDedProperties>()) {
            RoreDedProperties& copy = target->m_storage.emplace<RoreDedProperties>();
            // Map nodes do not move on insertion, so the queued addresses stay valid. The source
            // is walked in key order, so the end is always the right hint.
            for (const auto& [key, element] : *dictionary)
                pending.emplace_back(&element, &copy.emplace_hint(copy.end(), key, RoreDedValue())->second);
        } else {
            target->m_storage = source->m_storage;
        }
    }
}

RoreDedValue& RoreDedValue::operator=(const RoreDedValue& other)
{
    if (this != &other)
        *this = RoreDedValue(other);
    return *this;
}

RoreDedValue::~RoreDedValue()
{
    if (!isContainer(*this))
        return;
    // Children move into a flat list before they go, so each is destroyed without children of its own.
    std::vector<RoreDedValue> pending;
    auto takeChildren = [&pending](RoreDedValue& value) {
        if (auto* array = std::get_if<RoreDedArray>(&value.m_storage)) {
            // Only containers need to be moved out; other elements have no children and go with
            // clear().
            for (RoreDedValue& element : *array)
                if (isContainer(element))
                    pending.push_back(std::move(element));
            array->clear();
        } else if (auto* dictionary = std::get_if<RoreDedProperties>(&value.m_storage)) {
            for (auto& [key, element] : *dictionary)
                if (isContainer(element))
                    pending.push_back(std::move(element));
            dictionary->clear();
        }
    };
    takeChildren(*this);
    while (!pending.empty()) {
        // Moved out of the list before its children are pushed, since a push may reallocate the
        // list. It is destroyed at the end of each round, already emptied.
        RoreDedValue value = std::move(pending.back());
        pending.pop_back();
        takeChildren(value);
    }
}

RoreDedValue RoreDedValue::fromJson(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return RoreDedValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return RoreDedValue(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        // The parser reports non-negative integers as unsigned, so 5 arrives here and is stored
        // signed, equal to a 5 made from an int. 9223372036854775808 is one past the signed range
        // and stays unsigned.
        if (json.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return RoreDedValue(json.get<int64_t>());
        return RoreDedValue(json.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
        return RoreDedValue(json.get<double>());
    case nlohmann::json::value_t::string:
        return RoreDedValue(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        RoreDedArray array;
        array.reserve(json.size());
        for (const nlohmann::json& element : json)
            array.push_back(fromJson(element));
        return RoreDedValue(std::move(array));
    }
    case nlohmann::json::value_t::object: {
        RoreDedProperties dictionary;
        for (const auto& [key, element] : json.items())
            dictionary.emplace(key, fromJson(element));
        return RoreDedValue(std::move(dictionary));
    }
    // Null ends up here, as do the library's binary and discarded kinds, which become null as
    // well.
    default:
        return RoreDedValue(nullptr);
    }
}

bool RoreDedValue::isJSONValue() const
{
    std::vector<const RoreDedValue*> pending{this};
    while (!pending.empty()) {
        const RoreDedValue* value = pending.back();
        pending.pop_back();
        // For a container, true means only that nothing is wrong at this level; its children are
        // queued and judged in later rounds. The queued pointers stay valid because the tree is
        // not changed meanwhile.
        bool valid = std::visit(
            [&pending](const auto& stored) -> bool {
                using T = std::decay_t<decltype(stored)>;
                if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t>
                              || std::is_same_v<T, uint64_t>) {
                    return true;
                } else if constexpr (std::is_same_v<T, double>) {
                    // JSON has no form for NaN or the infinities.
                    return std::isfinite(stored);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return roreded::isValidUTF8(stored);
                } else if constexpr (std::is_same_v<T, RoreDedArray>) {
                    for (const RoreDedValue& element : stored)
                        pending.push_back(&element);
                    return true;
                } else if constexpr (std::is_same_v<T, RoreDedProperties>) {
                    for (const auto& [key, element] : stored) {
                        if (!roreded::isValidUTF8(key))
                            return false;
                        pending.push_back(&element);
                    }
                    return true;
                } else {
                    // Dates, URLs, identifiers and opaque objects come here: they are not JSON
                    // values as they stand, even where a text could represent them.
                    return false;
                }
            },
            value->m_storage);
        if (!valid)
            return false;
    }
    return true;
}

std::optional<nlohmann::json> RoreDedValue::toJson() const
{
    std::optional<std::string> text = writeJSON(*this);
    if (!text)
        return std::nullopt;
    // The last argument turns exceptions off, so a text that does not parse gives a discarded
    // value, which becomes an empty result like a refusal by the writer.
    nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

bool RoreDedValue::operator==(const RoreDedValue& other) const
{
    // The stored kinds must match before the contents are compared: the integer 3 and the double
    // 3.0 differ, and a NaN is unequal even to itself.
    return m_storage == other.m_storage;
}

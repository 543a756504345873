#include "RoreDed/Utils/RoreDedValue.h"

#include "RoreDed/Runtime/RoreDedLog.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

size_t utf8SequenceLength(std::string_view text, size_t index)
{
    auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x80)
        return 1;
    size_t length = 0;
    uint32_t codePoint = 0;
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
    if (index + length > text.size())
        return 0;
    for (size_t offset = 1; offset < length; ++offset) {
        auto continuation = static_cast<unsigned char>(text[index + offset]);
        if ((continuation & 0xC0) != 0x80)
            return 0;
        codePoint = codePoint << 6 | (continuation & 0x3F);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

namespace {

bool isContainer(const RoreDedValue& value)
{
    return value.is<RoreDedArray>() || value.is<RoreDedProperties>();
}

// Calls `visit` with each direct child value.
template<typename Visit>
void forEachChild(const RoreDedValue& value, const Visit& visit)
{
    if (const auto* array = value.getIf<RoreDedArray>()) {
        for (const RoreDedValue& element : *array)
            visit(element);
    } else if (const auto* dictionary = value.getIf<RoreDedProperties>()) {
        for (const auto& [key, element] : *dictionary)
            visit(element);
    }
}

// Whether the value nests more than `limit` containers (an empty array nests one, a text none). Walks without
// recursion and stops at the first path beyond the limit, so any depth is safe to ask about.
bool nestsDeeperThan(const RoreDedValue& value, int limit)
{
    std::vector<std::pair<const RoreDedValue*, int>> pending;
    if (isContainer(value))
        pending.emplace_back(&value, 1);
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > limit)
            return true;
        forEachChild(*node, [&](const RoreDedValue& child) {
            if (isContainer(child))
                pending.emplace_back(&child, depth + 1);
        });
    }
    return false;
}

// How the writer's rules build their two outputs: JSON, and a writable copy of the value itself.
struct JsonOutput {
    using Type = nlohmann::json;
    using Array = nlohmann::json;
    using Object = nlohmann::json;
    static Array array() { return nlohmann::json::array(); }
    static Object object() { return nlohmann::json::object(); }
    static void append(Array& array, Type element) { array.push_back(std::move(element)); }
    static void insert(Object& object, std::string key, Type element) { object[std::move(key)] = std::move(element); }
    static Type finish(nlohmann::json container) { return container; }
    static std::optional<Type> scalar(const RoreDedValue& value)
    {
        return std::visit(
            [](const auto& scalar) -> std::optional<Type> {
                using T = std::decay_t<decltype(scalar)>;
                if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t>
                              || std::is_same_v<T, uint64_t>)
                    return nlohmann::json(scalar);
                else if constexpr (std::is_same_v<T, double>)
                    return std::isfinite(scalar) ? std::optional(nlohmann::json(scalar)) : std::nullopt;
                else if constexpr (std::is_same_v<T, std::string>)
                    return nlohmann::json(replacingInvalidUTF8(scalar));
                else
                    return std::nullopt;
            },
            value.storage());
    }
};

struct ValueOutput {
    using Type = RoreDedValue;
    using Array = RoreDedArray;
    using Object = RoreDedProperties;
    static Array array() { return {}; }
    static Object object() { return {}; }
    static void append(Array& array, Type element) { array.push_back(std::move(element)); }
    static void insert(Object& object, std::string key, Type element)
    {
        object.insert_or_assign(std::move(key), std::move(element));
    }
    template<typename Container>
    static Type finish(Container container)
    {
        return RoreDedValue(std::move(container));
    }
    static std::optional<Type> scalar(const RoreDedValue& value)
    {
        if (const auto* text = value.getIf<std::string>())
            return RoreDedValue(replacingInvalidUTF8(*text));
        return value;
    }
};

// The writer's rules, with `budget` the number of container levels still allowed here. Dictionary entries that
// would nest too deep are dropped at the innermost dictionary holding them; an array that would is unwritable
// as a whole. Recursion only enters values that fit, so it never goes deeper than the budget.
template<typename Output>
std::optional<typename Output::Type> writable(const RoreDedValue& value, int budget)
{
    if (value.is<RoreDedArray>()) {
        if (nestsDeeperThan(value, budget))
            return std::nullopt;
        typename Output::Array array = Output::array();
        for (const RoreDedValue& element : *value.getIf<RoreDedArray>()) {
            std::optional<typename Output::Type> written = writable<Output>(element, budget - 1);
            if (!written)
                return std::nullopt;
            Output::append(array, std::move(*written));
        }
        return Output::finish(std::move(array));
    }
    if (const auto* dictionary = value.getIf<RoreDedProperties>()) {
        if (budget < 1)
            return std::nullopt;
        typename Output::Object object = Output::object();
        for (const auto& [key, element] : *dictionary) {
            if (isContainer(element) && nestsDeeperThan(element, budget - 1)) {
                reportUnserializableProperty(key);
                continue;
            }
            std::optional<typename Output::Type> written = writable<Output>(element, budget - 1);
            if (!written)
                return std::nullopt;
            Output::insert(object, replacingInvalidUTF8(key), std::move(*written));
        }
        return Output::finish(std::move(object));
    }
    return Output::scalar(value);
}

} // namespace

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
    if (isValidUTF8(text))
        return std::string(text);
    std::string repaired;
    repaired.reserve(text.size() + 8);
    for (size_t index = 0; index < text.size();) {
        size_t length = utf8SequenceLength(text, index);
        if (length == 0) {
            repaired += "\xEF\xBF\xBD";
            ++index;
        } else {
            repaired.append(text, index, length);
            index += length;
        }
    }
    return repaired;
}

void reportUnserializableProperty(std::string_view key)
{
    roreDedLog("property: " + replacingInvalidUTF8(key) + " isn't serializable, dropping the item");
}

RoreDedValue::RoreDedValue(const RoreDedValue& other)
    : m_storage(nullptr)
{
    if (!isContainer(other)) {
        m_storage = other.m_storage;
        return;
    }
    // Each container is made at its final size first, so the places its children are copied into stay put.
    std::vector<std::pair<const RoreDedValue*, RoreDedValue*>> pending{{&other, this}};
    while (!pending.empty()) {
        auto [source, target] = pending.back();
        pending.pop_back();
        if (const auto* array = source->getIf<RoreDedArray>()) {
            RoreDedArray& copy = target->m_storage.emplace<RoreDedArray>(array->size());
            for (size_t index = 0; index < array->size(); ++index)
                pending.emplace_back(&(*array)[index], &copy[index]);
        } else if (const auto* dictionary = source->getIf<RoreDedProperties>()) {
            RoreDedProperties& copy = target->m_storage.emplace<RoreDedProperties>();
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
        bool valid = std::visit(
            [&pending](const auto& stored) -> bool {
                using T = std::decay_t<decltype(stored)>;
                if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t>
                              || std::is_same_v<T, uint64_t>) {
                    return true;
                } else if constexpr (std::is_same_v<T, double>) {
                    return std::isfinite(stored);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return isValidUTF8(stored);
                } else if constexpr (std::is_same_v<T, RoreDedArray>) {
                    for (const RoreDedValue& element : stored)
                        pending.push_back(&element);
                    return true;
                } else if constexpr (std::is_same_v<T, RoreDedProperties>) {
                    for (const auto& [key, element] : stored) {
                        if (!isValidUTF8(key))
                            return false;
                        pending.push_back(&element);
                    }
                    return true;
                } else {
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
    return writable<JsonOutput>(*this, maximumJSONNestingDepth);
}

std::optional<RoreDedValue> RoreDedValue::writableCopy(int depthBudget) const
{
    return writable<ValueOutput>(*this, depthBudget);
}

bool RoreDedValue::operator==(const RoreDedValue& other) const
{
    return m_storage == other.m_storage;
}

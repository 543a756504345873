#include "RoreDed/Utils/RoreDedValue.h"

#include <cmath>
#include <limits>

bool isValidUTF8(std::string_view text)
{
    size_t index = 0;
    while (index < text.size()) {
        auto byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x80) {
            ++index;
            continue;
        }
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
            return false;
        }
        if (index + length > text.size())
            return false;
        for (size_t offset = 1; offset < length; ++offset) {
            auto continuation = static_cast<unsigned char>(text[index + offset]);
            if ((continuation & 0xC0) != 0x80)
                return false;
            codePoint = codePoint << 6 | (continuation & 0x3F);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        index += length;
    }
    return true;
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
    return std::visit(
        [](const auto& value) -> bool {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t>
                          || std::is_same_v<T, uint64_t>) {
                return true;
            } else if constexpr (std::is_same_v<T, double>) {
                return std::isfinite(value);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return isValidUTF8(value);
            } else if constexpr (std::is_same_v<T, RoreDedArray>) {
                for (const RoreDedValue& element : value)
                    if (!element.isJSONValue())
                        return false;
                return true;
            } else if constexpr (std::is_same_v<T, RoreDedProperties>) {
                for (const auto& [key, element] : value)
                    if (!isValidUTF8(key) || !element.isJSONValue())
                        return false;
                return true;
            } else {
                return false;
            }
        },
        m_storage);
}

std::optional<nlohmann::json> RoreDedValue::toJson() const
{
    return std::visit(
        [](const auto& value) -> std::optional<nlohmann::json> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t>
                          || std::is_same_v<T, uint64_t>) {
                return nlohmann::json(value);
            } else if constexpr (std::is_same_v<T, double>) {
                return std::isfinite(value) ? std::optional(nlohmann::json(value)) : std::nullopt;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return isValidUTF8(value) ? std::optional(nlohmann::json(value)) : std::nullopt;
            } else if constexpr (std::is_same_v<T, RoreDedArray>) {
                nlohmann::json array = nlohmann::json::array();
                for (const RoreDedValue& element : value) {
                    std::optional<nlohmann::json> json = element.toJson();
                    if (!json)
                        return std::nullopt;
                    array.push_back(std::move(*json));
                }
                return array;
            } else if constexpr (std::is_same_v<T, RoreDedProperties>) {
                nlohmann::json object = nlohmann::json::object();
                for (const auto& [key, element] : value) {
                    std::optional<nlohmann::json> json = element.toJson();
                    if (!json || !isValidUTF8(key))
                        return std::nullopt;
                    object[key] = std::move(*json);
                }
                return object;
            } else {
                return std::nullopt;
            }
        },
        m_storage);
}

bool RoreDedValue::operator==(const RoreDedValue& other) const
{
    return m_storage == other.m_storage;
}

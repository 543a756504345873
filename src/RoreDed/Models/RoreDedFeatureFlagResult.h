#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

// The answer for one feature flag, as the flag engine hands it to the application. Immutable once made.
class RoreDedFeatureFlagResult {
public:
    RoreDedFeatureFlagResult(std::string key, bool enabled, std::optional<std::string> variant,
                             std::optional<RoreDedValue> payload)
        : m_key(std::move(key))
        , m_enabled(enabled)
        , m_variant(std::move(variant))
        , m_payload(std::move(payload))
    {
    }

    const std::string& key() const { return m_key; }
    // True for a multivariate flag.
    bool enabled() const { return m_enabled; }
    // The variant of a multivariate flag; nothing for a Boolean flag.
    const std::optional<std::string>& variant() const { return m_variant; }
    const std::optional<RoreDedValue>& payload() const { return m_payload; }

    // The payload as a T: directly when it already is one (numbers convert when the value fits), or, for an
    // array or dictionary payload, decoded through its JSON with T's nlohmann from_json. Nothing otherwise;
    // never throws.
    template<typename T>
    std::optional<T> payloadAs() const;

private:
    template<typename T>
    std::optional<T> payloadAsScalar() const;

    std::string m_key;
    bool m_enabled;
    std::optional<std::string> m_variant;
    std::optional<RoreDedValue> m_payload;
};

template<typename T>
std::optional<T> RoreDedFeatureFlagResult::payloadAsScalar() const
{
    if constexpr (std::is_same_v<T, RoreDedValue>) {
        return *m_payload;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (const bool* value = m_payload->getIf<bool>())
            return *value;
    } else if constexpr (std::is_integral_v<T>) {
        if (const int64_t* value = m_payload->getIf<int64_t>();
            value && std::in_range<T>(*value))
            return static_cast<T>(*value);
        if (const uint64_t* value = m_payload->getIf<uint64_t>();
            value && std::in_range<T>(*value))
            return static_cast<T>(*value);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (const double* value = m_payload->getIf<double>())
            return static_cast<T>(*value);
        if (const int64_t* value = m_payload->getIf<int64_t>())
            return static_cast<T>(*value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RoreDedArray>
                         || std::is_same_v<T, RoreDedProperties>) {
        if (const T* value = m_payload->getIf<T>())
            return *value;
    }
    return std::nullopt;
}

template<typename T>
std::optional<T> RoreDedFeatureFlagResult::payloadAs() const
{
    if (!m_payload)
        return std::nullopt;
    if (std::optional<T> direct = payloadAsScalar<T>())
        return direct;
    if (!m_payload->is<RoreDedArray>() && !m_payload->is<RoreDedProperties>())
        return std::nullopt;
    std::optional<nlohmann::json> json = m_payload->toJson();
    if (!json)
        return std::nullopt;
    try {
        return json->get<T>();
    } catch (...) {
        return std::nullopt;
    }
}

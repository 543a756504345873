#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A 128-bit identifier of queue items and presets. New ones are random (version 4); the text form is the
// 36-character hyphenated one with upper-case digits, and reading accepts either case.
class Uuid {
public:
    using Bytes = std::array<uint8_t, 16>;

    Uuid() = default;  // all zero
    explicit Uuid(const Bytes& bytes) : m_bytes(bytes) {}

    static Uuid random();
    static std::optional<Uuid> fromString(std::string_view text);

    std::string toString() const;
    const Bytes& bytes() const { return m_bytes; }

    auto operator<=>(const Uuid&) const = default;

private:
    Bytes m_bytes{};
};

template <>
struct std::hash<Uuid> {
    std::size_t operator()(const Uuid& uuid) const noexcept
    {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(uuid.bytes().data()), uuid.bytes().size()));
    }
};

#pragma once

#include "RoreDed/Runtime/Clock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A 16-byte universally unique identifier. The client writes identifiers as lower-case 8-4-4-4-12 texts.
class RoreDedUUID {
public:
    using Bytes = std::array<uint8_t, 16>;

    constexpr RoreDedUUID() = default;
    constexpr explicit RoreDedUUID(const Bytes& bytes) : m_bytes(bytes) {}

    // A new time-ordered identifier (version 7) from the process-wide generator.
    static RoreDedUUID v7();
    // A new random identifier (version 4).
    static RoreDedUUID random();
    // Reads the 8-4-4-4-12 hexadecimal form in either case; nothing for any other text.
    static std::optional<RoreDedUUID> fromString(std::string_view text);

    // When a version 7 identifier was made, to the millisecond; nothing for other versions.
    std::optional<RoreDedDate> v7Time() const;
    // The lower-case 8-4-4-4-12 text.
    std::string toString() const;
    const Bytes& bytes() const { return m_bytes; }

    auto operator<=>(const RoreDedUUID&) const = default;

private:
    Bytes m_bytes{};
};

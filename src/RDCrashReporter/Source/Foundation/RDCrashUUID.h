#pragma once

#include <array>
#include <cstdint>
#include <string>

// A 16-byte identifier, such as a crash report's.
class RDCrashUUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    explicit RDCrashUUID(const Bytes& bytes) : m_bytes(bytes) {}

    const Bytes& bytes() const { return m_bytes; }
    // The usual text form: upper-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits joined by hyphens.
    std::string string() const;

    bool operator==(const RDCrashUUID&) const = default;

private:
    Bytes m_bytes;
};

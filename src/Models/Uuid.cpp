/*
 * Makes, parses and prints identifiers held as sixteen bytes, most significant first. Text is
 * handled one hex digit, half a byte, at a time, so parsing what toString() printed gives back the
 * same bytes. Only random() touches shared state, one generator behind a mutex.
 */
#include "Models/Uuid.h"

#include <mutex>
#include <random>

namespace {

constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
constexpr std::size_t textLength = 36;

// These are indexes into the text; toString() places the same hyphens by byte index, so the two
// must change together.
bool isHyphenPosition(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

std::optional<uint8_t> hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

} // namespace

Uuid Uuid::random()
{
    // Seeded once from the system's entropy source; identifiers only need to be unique, not secret.
    static std::mutex mutex;
    static std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    Bytes bytes;
    {
        // Each draw changes the generator's state, so concurrent callers must take turns.
        std::lock_guard lock(mutex);
        const uint64_t high = generator();
        const uint64_t low = generator();
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
            bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
        }
    }
    // Only the top bits are replaced here and below: 0xAB in byte 6 becomes 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromString(std::string_view text)
{
    if (text.size() != textLength)
        return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        const std::optional<uint8_t> value = hexValue(text[i]);
        if (!value)
            return std::nullopt;
        // Even nibbles fill the high half, odd ones the low: "4F" gives 0x40, then 0x4F. The
        // length and hyphen checks leave at most 32 digits, so the index stays below 16.
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? *value << 4 : *value));
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::toString() const
{
    std::string text;
    text.reserve(textLength);
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(upperHexDigits[m_bytes[i] >> 4]);
        text.push_back(upperHexDigits[m_bytes[i] & 0x0F]);
    }
    return text;
}

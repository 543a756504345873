/*
 * Makes, reads and writes 16-byte identifiers. Time-ordered ones come from the shared generator,
 * random ones from system random bytes with the version and variant bits set over them. The text
 * and the bytes share one order, so parsing what toString wrote gives back the same identifier.
 */
#include "RoreDed/Utils/RoreDedUUID.h"

#include "RoreDed/Utils/SystemRandom.h"
#include "RoreDed/Utils/TimeBasedEpochGenerator.h"

namespace {

int hexDigitValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

bool isHyphenPosition(size_t index)
{
    return index == 8 || index == 13 || index == 18 || index == 23;
}

} // namespace

RoreDedUUID RoreDedUUID::v7()
{
    return TimeBasedEpochGenerator::shared().generateUUID();
}

RoreDedUUID RoreDedUUID::random()
{
    Bytes bytes;
    fillWithSystemRandomBytes(bytes);
    // Only the marker bits are overwritten: 0xAB in byte 6 becomes 0x4B for version 4, and 0xFF in
    // byte 8 becomes 0xBF, whose top bits 10 mark the variant.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return RoreDedUUID(bytes);
}

std::optional<RoreDedUUID> RoreDedUUID::fromString(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    size_t byteIndex = 0;
    for (size_t index = 0; index < text.size();) {
        if (isHyphenPosition(index)) {
            if (text[index] != '-')
                return std::nullopt;
            ++index;
            continue;
        }
        int high = hexDigitValue(text[index]);
        // The groups between hyphens have even lengths, so a pair never straddles a hyphen or runs
        // past the 36 characters, and the 32 digits fill exactly 16 bytes.
        int low = hexDigitValue(text[index + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[byteIndex++] = static_cast<uint8_t>(high << 4 | low);
        index += 2;
    }
    return RoreDedUUID(bytes);
}

std::string RoreDedUUID::toString() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t index = 0; index < m_bytes.size(); ++index) {
        // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23, where
        // fromString expects them.
        if (index == 4 || index == 6 || index == 8 || index == 10)
            text.push_back('-');
        text.push_back(digits[m_bytes[index] >> 4]);
        text.push_back(digits[m_bytes[index] & 0x0F]);
    }
    return text;
}

std::optional<RoreDedDate> RoreDedUUID::v7Time() const
{
    if ((m_bytes[6] >> 4) != 7)
        return std::nullopt;
    uint64_t milliseconds = 0;
    // The first six bytes hold Unix milliseconds, most significant byte first: trailing bytes 0x01
    // 0x8F add 0x018F, which is 399.
    for (size_t index = 0; index < 6; ++index)
        milliseconds = (milliseconds << 8) | m_bytes[index];
    return RoreDedDate(std::chrono::milliseconds(milliseconds));
}

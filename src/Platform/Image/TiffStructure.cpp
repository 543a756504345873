/*
 * Parses a classic TIFF header and looks up directory entries in bytes it borrows, which must
 * outlive the structure. The constructor settles the byte order and the first directory's offset,
 * on which later reads depend. Tag queries go through findEntry, which checks that an entry and
 * its values lie inside the bytes before anything is extracted. exifOrientation applies this to a
 * single tag of an EXIF block.
 */
#include "Platform/Image/TiffStructure.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint16_t tagOrientation = 0x0112;
constexpr std::size_t entrySize = 12;
constexpr uint16_t maximumEntries = 1000; // far more than any real directory; bounds the work on garbage

// Size in bytes of one value. Zero marks an unknown type, which findEntry refuses.
std::size_t typeSize(uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1; // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                 // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;       // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
    }
}
} // namespace

TiffStructure::TiffStructure(std::span<const uint8_t> bytes)
    : m_bytes(bytes)
{
    // The header takes 8 bytes, so past this check the reads at 2 and 4 always have a value.
    if (bytes.size() < 8)
        return;
    // The byte order has to be known before the first multi-byte read: 00 2A is 42 only when read
    // big-endian.
    if (bytes[0] == 'I' && bytes[1] == 'I')
        m_littleEndian = true;
    else if (bytes[0] == 'M' && bytes[1] == 'M')
        m_littleEndian = false;
    else
        return;
    if (read16(2) != 42)
        return;
    m_firstDirectory = *read32(4);
    // A directory cannot start inside the 8-byte header. The offset is stored even when it is
    // refused, so callers check valid() before using it.
    m_valid = m_firstDirectory >= 8 && m_firstDirectory < bytes.size();
}

std::optional<uint16_t> TiffStructure::read16(std::size_t offset) const
{
    // Compares by subtraction, because offset + 2 could wrap for a huge offset.
    if (offset > m_bytes.size() || m_bytes.size() - offset < 2)
        return std::nullopt;
    const uint8_t* p = m_bytes.data() + offset;
    return static_cast<uint16_t>(m_littleEndian ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
}

std::optional<uint32_t> TiffStructure::read32(std::size_t offset) const
{
    if (offset > m_bytes.size() || m_bytes.size() - offset < 4)
        return std::nullopt;
    // Each byte is widened first; shifting a promoted int left by 24 could reach its sign bit.
    const uint8_t* p = m_bytes.data() + offset;
    return m_littleEndian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                          : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::optional<TiffStructure::Entry> TiffStructure::findEntry(uint32_t directory, uint16_t tag) const
{
    if (!m_valid)
        return std::nullopt;
    const auto count = read16(directory);
    if (!count || *count > maximumEntries)
        return std::nullopt;
    for (uint16_t index = 0; index < *count; ++index) {
        // Entries follow a 2-byte count: for a directory at 8, entry 2 starts at 8 + 2 + 24 = 34.
        const std::size_t at = directory + 2 + std::size_t(index) * entrySize;
        // Covers the whole entry, which is why the reads below are dereferenced without a check.
        if (at + entrySize > m_bytes.size())
            return std::nullopt;
        if (*read16(at) != tag)
            continue;
        Entry entry;
        entry.type = *read16(at + 2);
        entry.count = *read32(at + 4);
        const std::size_t size = typeSize(entry.type);
        // The first entry with the tag decides: if it is unusable the search ends, without trying
        // a later duplicate.
        if (size == 0 || entry.count == 0)
            return std::nullopt;
        const uint64_t totalBytes = uint64_t(size) * entry.count;
        // Values of up to 4 bytes sit in the entry itself, larger ones at the offset stored there.
        // Two SHORTs (4 bytes) are inline, three (6 bytes) are not.
        if (totalBytes <= 4) {
            entry.valueOffset = static_cast<uint32_t>(at + 8);
        } else {
            const auto offset = read32(at + 8);
            if (!offset || *offset > m_bytes.size() || m_bytes.size() - *offset < totalBytes)
                return std::nullopt;
            entry.valueOffset = *offset;
        }
        return entry;
    }
    return std::nullopt;
}

std::optional<uint32_t> TiffStructure::nextDirectory(uint32_t directory) const
{
    const auto count = read16(directory);
    if (!count)
        return std::nullopt;
    // The link follows the last entry: with 3 entries at 8 it is read at 8 + 2 + 36 = 46. Zero
    // ends the chain.
    const auto next = read32(directory + 2 + std::size_t(*count) * entrySize);
    if (!next || *next == 0 || *next >= m_bytes.size())
        return std::nullopt;
    return next;
}

std::optional<uint32_t> TiffStructure::integerTag(uint32_t directory, uint16_t tag) const
{
    const auto values = integerTagValues(directory, tag, 1);
    if (values.empty())
        return std::nullopt;
    return values.front();
}

std::vector<uint32_t> TiffStructure::integerTagValues(uint32_t directory, uint16_t tag, std::size_t limit) const
{
    std::vector<uint32_t> values;
    const auto entry = findEntry(directory, tag);
    if (!entry)
        return values;
    const std::size_t size = typeSize(entry->type);
    // Signed, rational, floating-point and text types yield an empty list, even though hasTag
    // reports them as present.
    const bool integer = entry->type == 1 || entry->type == 3 || entry->type == 4 || entry->type == 13;
    if (!integer)
        return values;
    // The limit also bounds the allocation when the file claims a huge count.
    const std::size_t count = std::min<std::size_t>(entry->count, limit);
    for (std::size_t index = 0; index < count; ++index) {
        // findEntry has already checked the range for all `count` values, so these reads stay
        // inside the bytes.
        const std::size_t at = entry->valueOffset + index * size;
        if (size == 1)
            values.push_back(m_bytes[at]);
        else if (size == 2)
            values.push_back(*read16(at));
        else
            values.push_back(*read32(at));
    }
    return values;
}

bool TiffStructure::hasTag(uint32_t directory, uint16_t tag) const
{
    return findEntry(directory, tag).has_value();
}

std::optional<uint32_t> exifOrientation(std::span<const uint8_t> exif)
{
    static constexpr uint8_t exifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    // Offsets in the TIFF structure count from its byte-order mark, so the 6-byte prefix has to go
    // before parsing.
    if (exif.size() >= sizeof exifHeader && std::memcmp(exif.data(), exifHeader, sizeof exifHeader) == 0)
        exif = exif.subspan(sizeof exifHeader);
    const TiffStructure structure(exif);
    if (!structure.valid())
        return std::nullopt;
    return structure.integerTag(structure.firstDirectory(), tagOrientation);
}

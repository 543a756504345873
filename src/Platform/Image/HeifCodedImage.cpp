/*
 * Takes apart a HEIF file that holds one item, without decoding its picture. readHeifCodedImage
 * splits the file into nested boxes, then learns from 'iloc' where the item's bytes lie and from
 * 'ipma' which property boxes belong to it. Up to that point everything is a span into the
 * caller's file; the result then gets its own copies. Malformed structure ends as an empty result,
 * because the parsers check the reader's sticky failure flag before they hand anything back.
 */
#include "Platform/Image/HeifCodedImage.h"

#include <cstring>
#include <map>

namespace {

// Big-endian reads over a byte range that fail instead of running past it.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    bool atEnd() const { return m_position >= m_bytes.size(); }
    std::size_t position() const { return m_position; }
    bool ok() const { return m_ok; }

    // Big-endian, at most 8 bytes. A short read returns 0, jumps to the end and leaves ok() false
    // for good, so a caller can read several fields and check once. A count of 0 yields 0 without
    // moving, which lets optional fields of size zero be read like the others.
    uint64_t read(std::size_t byteCount)
    {
        // Compared with what is left rather than by adding to the position, so a huge count cannot
        // wrap around.
        if (byteCount > m_bytes.size() - std::min(m_position, m_bytes.size())) {
            m_ok = false;
            m_position = m_bytes.size();
            return 0;
        }
        uint64_t value = 0;
        for (std::size_t i = 0; i < byteCount; ++i)
            value = (value << 8) | m_bytes[m_position++];
        return value;
    }

private:
    std::span<const uint8_t> m_bytes;
    std::size_t m_position = 0;
    bool m_ok = true;
};

// Views into the parsed bytes, which must outlive the box. `whole` includes the header, `payload`
// starts after it; the fifth byte of `type` stays zero as a terminator.
struct Box {
    char type[5] = {};
    std::span<const uint8_t> whole;
    std::span<const uint8_t> payload;
};

// The boxes that follow each other in `bytes`; none when one of them runs past the end.
std::vector<Box> boxesIn(std::span<const uint8_t> bytes)
{
    std::vector<Box> boxes;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        ByteReader header(bytes.subspan(offset));
        uint64_t size = header.read(4);
        Box box;
        for (int i = 0; i < 4; ++i)
            box.type[i] = static_cast<char>(header.read(1));
        // A size of 1 means that a 64-bit size follows the type, and 0 means that the box runs to
        // the end of the range.
        if (size == 1)
            size = header.read(8);
        else if (size == 0)
            size = bytes.size() - offset;
        // The size counts the header too, so a smaller one is malformed; refusing it also
        // guarantees that the loop moves forward. A box of 24 bytes with the plain 8-byte header
        // has a payload of 16.
        if (!header.ok() || size < header.position() || size > bytes.size() - offset)
            return {};
        box.whole = bytes.subspan(offset, size);
        box.payload = box.whole.subspan(header.position());
        boxes.push_back(box);
        offset += size;
    }
    return boxes;
}

// The first box of that type, or null. The pointer goes into `boxes`, so the vector has to stay
// alive and unchanged while it is used.
const Box* find(const std::vector<Box>& boxes, const char (&type)[5])
{
    for (const Box& box : boxes)
        if (std::memcmp(box.type, type, 4) == 0)
            return &box;
    return nullptr;
}

struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The extents of every item stored in the file itself (construction method 0), by item.
std::optional<std::map<uint32_t, std::vector<Extent>>> itemLocations(std::span<const uint8_t> fullBox)
{
    ByteReader reader(fullBox);
    const auto version = reader.read(1);
    reader.read(3);
    const auto sizes = reader.read(1);
    const auto moreSizes = reader.read(1);
    // Each nibble is a field width in bytes: 0x44 means 4-byte offsets and 4-byte lengths, and a
    // base offset width of 0 means that the field is absent.
    const std::size_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseOffsetSize = moreSizes >> 4;
    const std::size_t indexSize = version >= 1 ? (moreSizes & 15) : 0;
    const auto itemCount = reader.read(version < 2 ? 2 : 4);
    std::map<uint32_t, std::vector<Extent>> items;
    for (uint64_t item = 0; item < itemCount && reader.ok(); ++item) {
        const auto itemId = static_cast<uint32_t>(reader.read(version < 2 ? 2 : 4));
        const auto constructionMethod = version >= 1 ? reader.read(2) & 15 : 0;
        const auto dataReference = reader.read(2);
        const auto baseOffset = reader.read(baseOffsetSize);
        const auto extentCount = reader.read(2);
        // One item stored elsewhere rejects the whole file instead of being skipped; otherwise the
        // caller's count of items would come out too low.
        if (constructionMethod != 0 || dataReference != 0)
            return std::nullopt;
        std::vector<Extent>& extents = items[itemId];
        for (uint64_t e = 0; e < extentCount && reader.ok(); ++e) {
            reader.read(indexSize);
            const auto offset = reader.read(offsetSize);
            extents.push_back({baseOffset + offset, reader.read(lengthSize)});
        }
    }
    if (!reader.ok())
        return std::nullopt;
    return items;
}

// The property indices (1-based) and essential flags the item `itemId` is associated with.
std::optional<std::vector<std::pair<uint32_t, bool>>> associationsOf(std::span<const uint8_t> fullBox, uint32_t itemId)
{
    ByteReader reader(fullBox);
    const auto version = reader.read(1);
    const bool wideIndices = (reader.read(3) & 1) != 0;
    const auto entryCount = reader.read(4);
    for (uint64_t entry = 0; entry < entryCount && reader.ok(); ++entry) {
        const auto id = static_cast<uint32_t>(reader.read(version < 1 ? 2 : 4));
        const auto count = reader.read(1);
        std::vector<std::pair<uint32_t, bool>> associations;
        for (uint64_t a = 0; a < count; ++a) {
            const auto value = reader.read(wideIndices ? 2 : 1);
            // The top bit is the essential flag and the rest is the index: 0x8003 in wide form and
            // 0x83 in narrow form both mean property 3, essential.
            const uint64_t essentialBit = wideIndices ? 0x8000 : 0x80;
            associations.emplace_back(static_cast<uint32_t>(value & (essentialBit - 1)), (value & essentialBit) != 0);
        }
        // A failed read gives zeros, so a truncated list must not be taken for a real one.
        if (id == itemId && reader.ok())
            return associations;
    }
    return std::nullopt;
}

} // namespace

bool isBoxOfType(std::span<const uint8_t> box, const char (&type)[5])
{
    return box.size() >= 8 && std::memcmp(box.data() + 4, type, 4) == 0;
}

std::optional<HeifCodedImage> readHeifCodedImage(std::span<const uint8_t> file)
{
    const std::vector<Box> top = boxesIn(file);
    const Box* fileType = find(top, "ftyp");
    const Box* meta = find(top, "meta");
    if (!fileType || !meta || meta->payload.size() < 4)
        return std::nullopt;
    // 'meta' is a full box: its child boxes start after 4 bytes of version and flags.
    const std::vector<Box> metaBoxes = boxesIn(meta->payload.subspan(4));
    const Box* location = find(metaBoxes, "iloc");
    const Box* properties = find(metaBoxes, "iprp");
    if (!location || !properties)
        return std::nullopt;
    const auto items = itemLocations(location->payload);
    if (!items || items->size() != 1)
        return std::nullopt;
    const auto& [itemId, extents] = *items->begin();

    const std::vector<Box> propertyBoxes = boxesIn(properties->payload);
    const Box* container = find(propertyBoxes, "ipco");
    const Box* association = find(propertyBoxes, "ipma");
    if (!container || !association)
        return std::nullopt;
    const std::vector<Box> containerBoxes = boxesIn(container->payload);
    const auto associations = associationsOf(association->payload, itemId);
    if (!associations)
        return std::nullopt;

    HeifCodedImage image;
    image.fileType.assign(fileType->whole.begin(), fileType->whole.end());
    for (const auto& [index, essential] : *associations) {
        // Indices count from 1, in the order of the boxes in 'ipco'; 0 stands for no property and
        // is refused here, as is an index past the last box.
        if (index == 0 || index > containerBoxes.size())
            return std::nullopt;
        const std::span<const uint8_t> box = containerBoxes[index - 1].whole;
        image.properties.push_back({{box.begin(), box.end()}, essential});
    }
    for (const Extent& extent : extents) {
        // Extents are relative to the start of the file, not to a box. Testing the offset first
        // keeps the subtraction from going below zero.
        if (extent.offset > file.size() || extent.length > file.size() - extent.offset)
            return std::nullopt;
        const auto first = file.begin() + static_cast<std::ptrdiff_t>(extent.offset);
        // An item may be split into several extents; joined in the listed order they form its
        // coded data.
        image.data.insert(image.data.end(), first, first + static_cast<std::ptrdiff_t>(extent.length));
    }
    return image;
}

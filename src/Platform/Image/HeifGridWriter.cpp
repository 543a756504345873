/*
 * Joins separately encoded HEIC tiles into one HEIF file whose primary item is a grid, without
 * encoding anything again. writeHeifGrid gathers the tiles' property boxes in a PropertyTable, has
 * metaBox describe the items, and appends the grid description and the tiles' data in 'mdat'. Item
 * numbers, association lists and data offsets all follow one order, the grid first and then the
 * tiles row by row, so a change to that order has to be made in each of them.
 */
#include "Platform/Image/HeifGridWriter.h"

#include <algorithm>
#include <limits>

namespace {

// Builds nested boxes in one growing buffer. open() hands out an offset instead of a pointer,
// because the buffer may move as it grows; close() takes that offset back.
class BoxWriter {
public:
    // `value` in `byteCount` (at most 8) bytes, big-endian.
    void put(uint64_t value, int byteCount)
    {
        // The highest byte goes first: 0x1234 in 4 bytes becomes 00 00 12 34. Bits above the
        // requested width are dropped, so callers must pass values that fit.
        for (int shift = (byteCount - 1) * 8; shift >= 0; shift -= 8)
            m_bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
    void putType(const char (&type)[5]) { m_bytes.insert(m_bytes.end(), type, type + 4); }
    void putBytes(std::span<const uint8_t> bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }

    // Opens a box whose size is filled in by close(); a full box also gets its version and flags.
    std::size_t open(const char (&type)[5])
    {
        const std::size_t start = m_bytes.size();
        put(0, 4);
        putType(type);
        return start;
    }
    std::size_t openFull(const char (&type)[5], uint8_t version, uint32_t flags)
    {
        const std::size_t start = open(type);
        put(version, 1);
        put(flags, 3);
        return start;
    }
    // The size runs from `start` to the current end, header included. Close a box right after its
    // last content and inner boxes before outer ones, or it will swallow what follows. The field
    // has 32 bits; writeHeifGrid refuses files that would exceed it.
    void close(std::size_t start)
    {
        const uint64_t size = m_bytes.size() - start;
        for (int i = 0; i < 4; ++i)
            m_bytes[start + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }

    std::size_t size() const { return m_bytes.size(); }
    // Not const, so that a finished buffer can be moved out instead of copied.
    std::vector<uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Property boxes shared between items: identical boxes are stored once.
class PropertyTable {
public:
    // The 1-based index of `box` in the table, added when new.
    uint16_t indexOf(std::span<const uint8_t> box)
    {
        // Compares whole boxes byte by byte. When twelve tiles share one decoder configuration,
        // the first call adds it and the other eleven get the same index. Boxes are never removed
        // or reordered, so an index once returned stays valid.
        for (std::size_t i = 0; i < m_boxes.size(); ++i)
            if (std::ranges::equal(m_boxes[i], box))
                return static_cast<uint16_t>(i + 1);
        m_boxes.emplace_back(box.begin(), box.end());
        return static_cast<uint16_t>(m_boxes.size());
    }
    const std::vector<std::vector<uint8_t>>& boxes() const { return m_boxes; }

private:
    std::vector<std::vector<uint8_t>> m_boxes;
};

struct Association {
    uint16_t index = 0;
    bool essential = false;
};

std::vector<uint8_t> imageSpatialExtent(uint32_t width, uint32_t height)
{
    BoxWriter box;
    const std::size_t start = box.openFull("ispe", 0, 0);
    box.put(width, 4);
    box.put(height, 4);
    box.close(start);
    return std::move(box.bytes());
}

// The data of the grid item, not a box: it has no size or type, and BoxWriter serves only to write
// the bytes.
std::vector<uint8_t> gridDescription(const HeifGridLayout& layout)
{
    // One side above 65535 widens both fields: 4000 × 3000 gives 8 bytes in total, 70000 × 3000
    // gives 12.
    const bool wide = layout.width > std::numeric_limits<uint16_t>::max()
                      || layout.height > std::numeric_limits<uint16_t>::max();
    BoxWriter grid;
    grid.put(0, 1); // version
    grid.put(wide ? 1 : 0, 1);
    // Stored less one, so that 256 fits into a byte; the caller has already refused 0.
    grid.put(layout.rows - 1, 1);
    grid.put(layout.columns - 1, 1);
    grid.put(layout.width, wide ? 4 : 2);
    grid.put(layout.height, wide ? 4 : 2);
    return std::move(grid.bytes());
}

// Tiles take the numbers after it: tile 0 is item 2, tile 1 is item 3.
constexpr uint16_t gridItemId = 1;

// The 'meta' box; the items' data starts at `dataOffset` in the file, the grid description first, then the tiles.
std::vector<uint8_t> metaBox(std::span<const HeifCodedImage> tiles, const PropertyTable& properties,
                             const std::vector<std::vector<Association>>& associations, uint64_t dataOffset,
                             std::size_t gridSize)
{
    BoxWriter meta;
    const std::size_t metaStart = meta.openFull("meta", 0, 0);

    const std::size_t handler = meta.openFull("hdlr", 0, 0);
    meta.put(0, 4);
    meta.putType("pict");
    for (int reserved = 0; reserved < 3; ++reserved)
        meta.put(0, 4);
    meta.put(0, 1); // an empty name
    meta.close(handler);

    // Makes the grid, not a tile, the picture that readers show.
    const std::size_t primary = meta.openFull("pitm", 0, 0);
    meta.put(gridItemId, 2);
    meta.close(primary);

    const std::size_t information = meta.openFull("iinf", 0, 0);
    meta.put(tiles.size() + 1, 2);
    for (std::size_t item = 0; item <= tiles.size(); ++item) {
        // Tiles are hidden: only the grid is a picture of its own.
        const std::size_t entry = meta.openFull("infe", 2, item == 0 ? 0 : 1);
        meta.put(gridItemId + item, 2);
        // No protection: the item's data is not encrypted.
        meta.put(0, 2);
        if (item == 0)
            meta.putType("grid");
        else
            meta.putType("hvc1");
        meta.put(0, 1);
        meta.close(entry);
    }
    meta.close(information);

    // The order of the references decides where readers place the tiles: left to right, then top
    // to bottom.
    const std::size_t reference = meta.openFull("iref", 0, 0);
    const std::size_t derived = meta.open("dimg");
    meta.put(gridItemId, 2);
    meta.put(tiles.size(), 2);
    for (std::size_t tile = 0; tile < tiles.size(); ++tile)
        meta.put(gridItemId + 1 + tile, 2);
    meta.close(derived);
    meta.close(reference);

    const std::size_t itemProperties = meta.open("iprp");
    const std::size_t container = meta.open("ipco");
    // Written in table order, since the associations refer to a box by its position here, counted
    // from 1.
    for (const std::vector<uint8_t>& box : properties.boxes())
        meta.putBytes(box);
    meta.close(container);
    const std::size_t association = meta.openFull("ipma", 0, 1); // flag 1: 15-bit property indices
    meta.put(associations.size(), 4);
    for (std::size_t item = 0; item < associations.size(); ++item) {
        meta.put(gridItemId + item, 2);
        meta.put(associations[item].size(), 1);
        // The top bit marks an essential property: index 3 becomes 0x8003 if essential and 0x0003
        // if not.
        for (const Association& entry : associations[item])
            meta.put((entry.essential ? 0x8000u : 0u) | entry.index, 2);
    }
    meta.close(association);
    meta.close(itemProperties);

    const std::size_t location = meta.openFull("iloc", 0, 0);
    meta.put(0x44, 1); // 4-byte offsets and lengths
    meta.put(0, 1);    // no base offset
    meta.put(tiles.size() + 1, 2);
    // Advances by each item's length, just as writeHeifGrid lays the data out. With data at 1000
    // and a grid description of 8 bytes, the first tile is at 1008.
    uint64_t offset = dataOffset;
    for (std::size_t item = 0; item <= tiles.size(); ++item) {
        const uint64_t length = item == 0 ? gridSize : tiles[item - 1].data.size();
        meta.put(gridItemId + item, 2);
        // Data reference 0 means this same file; the 1 after it is the number of extents, as each
        // item's data is stored in one piece.
        meta.put(0, 2);
        meta.put(1, 2);
        meta.put(offset, 4);
        meta.put(length, 4);
        offset += length;
    }
    meta.close(location);

    meta.close(metaStart);
    return std::move(meta.bytes());
}

} // namespace

std::optional<std::vector<uint8_t>> writeHeifGrid(const HeifGridLayout& layout, std::span<const HeifCodedImage> tiles)
{
    // The limit comes from the grid description, which has one byte for each count. Refusing zero
    // here also ensures that there is a first tile for the front() calls below.
    constexpr uint32_t mostTilesASide = 256;
    if (layout.columns == 0 || layout.rows == 0 || layout.columns > mostTilesASide || layout.rows > mostTilesASide
        || tiles.size() != std::size_t{layout.columns} * layout.rows)
        return std::nullopt;

    // Every tile keeps its own properties; the grid takes the full size and the tiles' colour description and
    // channel depths.
    PropertyTable properties;
    // The position in this list is the item number less one: 0 is the grid, `tile + 1` is a tile.
    std::vector<std::vector<Association>> associations(tiles.size() + 1);
    associations[0].push_back({properties.indexOf(imageSpatialExtent(layout.width, layout.height)), false});
    // Read from the first tile alone, so the tiles are expected to agree on them. Its other
    // properties, such as 'hvcC' and the tile-sized 'ispe', describe a coded tile and would be
    // wrong for the grid.
    for (const HeifCodedImage::Property& property : tiles.front().properties)
        if (isBoxOfType(property.box, "colr") || isBoxOfType(property.box, "pixi"))
            associations[0].push_back({properties.indexOf(property.box), property.essential});
    for (std::size_t tile = 0; tile < tiles.size(); ++tile)
        for (const HeifCodedImage::Property& property : tiles[tile].properties)
            associations[tile + 1].push_back({properties.indexOf(property.box), property.essential});

    const std::vector<uint8_t> grid = gridDescription(layout);
    uint64_t dataSize = grid.size();
    for (const HeifCodedImage& tile : tiles)
        dataSize += tile.data.size();
    // The size and type of 'mdat', which stand between the meta box and the first data byte.
    constexpr uint64_t mediaDataHeader = 8;
    const std::size_t fileTypeSize = tiles.front().fileType.size();
    // The meta box's size does not depend on the offsets it holds: measure it once, then write it for real.
    const std::size_t metaSize = metaBox(tiles, properties, associations, 0, grid.size()).size();
    // Offsets count from the start of the file: an 'ftyp' of 24 bytes and a meta box of 900 put
    // the data at 932.
    const uint64_t dataOffset = fileTypeSize + metaSize + mediaDataHeader;
    // The item offsets and the size of 'mdat' are 32-bit fields, so the end of the file has to fit
    // into one.
    if (dataOffset + dataSize > std::numeric_limits<uint32_t>::max())
        return std::nullopt;

    BoxWriter file;
    // This order must match the sum behind `dataOffset`: 'ftyp', meta box, 'mdat' header, then the
    // grid description and the tiles. Anything inserted before the data would make the stored
    // offsets point to the wrong bytes.
    file.putBytes(tiles.front().fileType);
    file.putBytes(metaBox(tiles, properties, associations, dataOffset, grid.size()));
    const std::size_t mediaData = file.open("mdat");
    file.putBytes(grid);
    for (const HeifCodedImage& tile : tiles)
        file.putBytes(tile.data);
    file.close(mediaData);
    return std::move(file.bytes());
}

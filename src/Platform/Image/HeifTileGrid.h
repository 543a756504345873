#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/HeifCodedImage.h"
#include "Platform/Image/HeifGridWriter.h"

#include <cstdint>
#include <optional>

// Pictures larger than one tile are encoded as a HEIF grid of tiles, each a picture of its own to x265: its
// working memory (about 13 bytes a pixel of what it encodes) then follows the tile, not the photo, and the tiles
// spread over the cores.
struct HeifTileGrid {
    HeifGridLayout layout;
    int32_t tileWidth = 0;
    int32_t tileHeight = 0;

    int tileCount() const { return static_cast<int>(layout.columns * layout.rows); }
    // The top left corner of tile `tile`, counted row by row.
    int32_t tileLeft(int tile) const { return tile % static_cast<int>(layout.columns) * tileWidth; }
    int32_t tileTop(int tile) const { return tile / static_cast<int>(layout.columns) * tileHeight; }
};

// The grid for a picture, with tiles as even in size as a multiple of 8 pixels allows (x265 codes in blocks of
// 8). Nothing when the picture is one tile or has an alpha channel, whose grid libheif could not carry.
std::optional<HeifTileGrid> heifTileGridFor(const Bitmap& image);

// How many tiles of the picture may be encoded at once: one for every two cores, within the memory the engine
// allows any parallel work. With four x265 threads each (see x265ThreadsPerTile), fewer tiles keep the cores as
// busy as more would, for a little less work and less memory.
unsigned heifTilesAtOnce(const Bitmap& image, const HeifTileGrid& grid);

// x265 threads for each of `tilesAtOnce` tiles encoded at once: two threads a core between them, so that a tile's
// wavefront rows take up the cores the others leave while the last tiles finish, but no more than the cores.
int x265ThreadsPerTile(unsigned tilesAtOnce);

// Tile `tile` (row by row) encoded alone, its coded picture lifted from libheif's file. The bytes depend only on
// the picture, the tile and the quality. Nothing when the encoder fails.
std::optional<HeifCodedImage> encodeHeifTile(const Bitmap& image, const HeifTileGrid& grid, int tile,
                                             int qualityPercent, int x265Threads);

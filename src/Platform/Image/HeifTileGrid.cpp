#include "Platform/Image/HeifTileGrid.h"

#include "Platform/Image/HeifAreaEncoder.h"
#include "Platform/Image/ParallelWork.h"

#include <algorithm>

namespace {

// Tiles are at most this many pixels a side: large enough that their seams cost little.
constexpr int32_t largestTileSide = 1024;
// libheif wraps a picture smaller than this a side in a grid of its own, which cannot be a tile.
constexpr int32_t smallestTileSide = 64;
// Working memory of one tile's encoding per pixel: x265's frame and analysis data, libheif's RGB and YCbCr copies.
constexpr std::size_t tileBytesPerPixel = 20;

} // namespace

std::optional<HeifTileGrid> heifTileGridFor(const Bitmap& image)
{
    const auto tilesAcross = [](int32_t side) { return (side + largestTileSide - 1) / largestTileSide; };
    const auto tileSide = [](int32_t side, int32_t tiles) {
        return std::max(smallestTileSide, ((side + tiles - 1) / tiles + 7) / 8 * 8);
    };
    const int32_t columns = tilesAcross(image.width);
    const int32_t rows = tilesAcross(image.height);
    if (image.hasAlpha() || columns * rows == 1) {
        return std::nullopt;
    }
    HeifTileGrid grid;
    grid.layout = {static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height),
                   static_cast<uint32_t>(columns), static_cast<uint32_t>(rows)};
    grid.tileWidth = tileSide(image.width, columns);
    grid.tileHeight = tileSide(image.height, rows);
    return grid;
}

unsigned heifTilesAtOnce(const Bitmap& image, const HeifTileGrid& grid)
{
    const std::size_t perTile =
        static_cast<std::size_t>(grid.tileWidth) * static_cast<std::size_t>(grid.tileHeight) * tileBytesPerPixel;
    return jobsWithinMemory(image.pixels.size(), perTile, std::max(1u, imageWorkerCount() / 2));
}

int x265ThreadsPerTile(unsigned tilesAtOnce)
{
    const unsigned cores = imageWorkerCount();
    return static_cast<int>(std::clamp(2 * cores / std::max(1u, tilesAtOnce), 1u, cores));
}

std::optional<HeifCodedImage> encodeHeifTile(const Bitmap& image, const HeifTileGrid& grid, int tile,
                                             int qualityPercent, int x265Threads)
{
    const EncodedImage file = encodeHeifArea(image, grid.tileLeft(tile), grid.tileTop(tile), grid.tileWidth,
                                             grid.tileHeight, qualityPercent, {x265Threads});
    if (!file) {
        return std::nullopt;
    }
    return readHeifCodedImage(*file);
}

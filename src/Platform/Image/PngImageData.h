#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

// Rows of PNG samples as they go into the image data, tightly packed.
struct PngRows {
    const uint8_t* data = nullptr;
    std::size_t rowBytes = 0;
    // The filters' distance to the same byte of the pixel on the left; 1 for pixels narrower than a byte.
    std::size_t bytesPerPixel = 1;
    int32_t height = 0;
    // Palette indices compress best unfiltered, as libpng leaves them.
    bool adaptiveFilters = true;
};

// The zlib stream of a PNG's image data: every row filtered with the filter type that libpng's adaptive heuristic
// would choose (or none, where asked), then deflated at `level`. It comes in pieces, one per strip (below), each the contents of one IDAT
// chunk; in order they form the one stream.
//
// Deflating a 20-megapixel photo takes seconds on one core, so a large image is cut into strips of rows that are
// deflated on several threads, each strip primed with the 32 KB of filtered data before it, so the compression
// barely suffers. The strips depend only on the image, so the bytes are the same on every machine.
// With a `sizeLimit`, strips still waiting are dropped once the finished ones alone exceed it: the pieces come back
// empty, with `overLimit` set. Nothing when memory runs out or zlib fails.
struct PngImageData {
    bool overLimit = false;
    std::vector<std::vector<uint8_t>> pieces;
};
std::optional<PngImageData> compressPngImageData(const PngRows& rows, int level, std::size_t sizeLimit = SIZE_MAX);

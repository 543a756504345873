#pragma once

#include "Platform/Image/Bitmap.h"

#include <cstdint>
#include <optional>
#include <vector>

// The zlib stream of a PNG's image data: every row filtered with the filter type that libpng's adaptive heuristic
// would choose, then deflated at `level`. It comes in pieces, one per strip (below), each the contents of one IDAT
// chunk; in order they form the one stream.
//
// Deflating a 20-megapixel photo takes seconds on one core, so a large image is cut into strips of rows that are
// deflated on several threads, each strip primed with the 32 KB of filtered data before it, so the compression
// barely suffers. The strips depend only on the image, so the bytes are the same on every machine.
// Nothing when memory runs out or zlib fails.
std::optional<std::vector<std::vector<uint8_t>>> compressPngImageData(const Bitmap& image, int level);

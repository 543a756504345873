#pragma once

#include "Platform/Image/EncoderBackends.h"

#include <cstdint>

// How one libheif encoding is run: a whole picture leaves x265 its own threading; a grid's tile, one of several
// encoded at once, gets a fixed share of the cores and a single frame encoder, which only a video needs more of.
// The share does not change the bytes: x265's wavefront rows give the same stream on any number of threads, and
// the lookahead, which could depend on it, is kept in one slice.
struct HeifEncoderThreads {
    int poolThreads = 0; // 0: x265 chooses
};

// The `width` × `height` area at (`left`, `top`) of the bitmap, encoded alone as a HEIC file by libheif's x265
// encoder, with the bitmap's ICC profile. Where the area reaches past the bitmap, its last column and row repeat.
// Nothing when libheif refuses.
EncodedImage encodeHeifArea(const Bitmap& image, int32_t left, int32_t top, int32_t width, int32_t height,
                            int qualityPercent, HeifEncoderThreads threads);

#pragma once

#include "Platform/Image/Bitmap.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// How a lossless encoder stores a bitmap: with as few channels and as many bits as keep every value the source
// held. A grey source stays grey while its red, green and blue are still equal (and no RGB profile has to travel
// with it); a 16-bit source keeps its 16-bit samples while they are the pixels as decoded.
struct LosslessSamples {
    bool grey = false;
    bool alpha = false;
    int bitsPerSample = 8;
    // Row after row, tightly packed; 16-bit samples in the byte order asked for. Empty when the bitmap's own
    // pixels are the samples (8-bit RGB or RGBA), so no copy is made.
    std::vector<uint8_t> converted;

    int channels() const { return (grey ? 1 : 3) + (alpha ? 1 : 0); }
    std::size_t rowBytes(int32_t width) const { return std::size_t(width) * channels() * bitsPerSample / 8; }
    const uint8_t* data(const Bitmap& image) const { return converted.empty() ? image.pixels.data() : converted.data(); }
};

enum class ByteOrder { bigEndian, native };

// Nothing when memory runs out.
std::optional<LosslessSamples> losslessSamplesOf(const Bitmap& image, ByteOrder deepOrder);

// The colours of a palette source that still has at most 256 of them, as a palette and one index per pixel;
// nothing otherwise. The palette's entries are RGBA, in order of first appearance.
struct PaletteImage {
    std::vector<uint32_t> colours; // 0xRRGGBBAA
    std::vector<uint8_t> indices;
};
std::optional<PaletteImage> paletteImageOf(const Bitmap& image);

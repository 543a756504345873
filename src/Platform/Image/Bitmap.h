#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class PixelLayout {
    rgb8,  // three 8-bit channels
    rgba8, // four 8-bit channels, straight (not premultiplied) alpha
};

// A decoded, upright image: 8-bit channels, rows tightly packed, top row first.
struct Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    PixelLayout layout = PixelLayout::rgb8;
    std::vector<uint8_t> pixels;
    // The source's ICC colour profile; empty means sRGB. Encoders write it back.
    std::vector<uint8_t> iccProfile;

    std::size_t channels() const { return layout == PixelLayout::rgba8 ? 4 : 3; }
    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * channels(); }
    bool hasAlpha() const { return layout == PixelLayout::rgba8; }
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class PixelLayout {
    rgb8,  // three 8-bit channels
    rgba8, // four 8-bit channels, straight (not premultiplied) alpha
};

// What a source held beyond what 8-bit RGB(A) shows, so that lossless encoders can keep it.
struct SourceForm {
    // Its pixels were grey: an encoder may store one channel where red, green and blue are still equal.
    bool grey = false;
    // Its colours came from a palette: an encoder may store a palette where at most 256 colours remain.
    bool palette = false;
    // Its samples had 16 bits: these, in the bitmap's layout and row order, native byte order, while they are the
    // pixels as decoded; empty otherwise. Whatever changes the pixels leaves them out.
    std::vector<uint16_t> deepSamples;
};

// A picture's width and height in pixels, as a file's header declares them.
struct ImageDimensions {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const ImageDimensions&) const = default;
};

// A decoded, upright image: 8-bit channels, rows tightly packed, top row first.
struct Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    PixelLayout layout = PixelLayout::rgb8;
    std::vector<uint8_t> pixels;
    // The source's ICC colour profile; empty means sRGB. Encoders write it back.
    std::vector<uint8_t> iccProfile;
    SourceForm form;

    std::size_t channels() const { return layout == PixelLayout::rgba8 ? 4 : 3; }
    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * channels(); }
    bool hasAlpha() const { return layout == PixelLayout::rgba8; }
};

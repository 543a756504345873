#pragma once

#include "Engines/ImageEngine/ImageCodecs.h"
#include "Platform/Image/Bitmap.h"

#include <cstdint>
#include <optional>
#include <vector>

// Meets a byte budget with PNG, whose size only falls when the picture gets smaller: the image is tried at full
// size, then redrawn at 17 decreasing scales. Its redraw is also the engine's one way of resizing. Stateless.
struct AdaptivePNGScaler {
    // No side of a scaled PNG is drawn smaller than this many pixels.
    static constexpr double minimumSide = 16;

    // The full-size encoding when it fits; else the first (largest) scale that fits; else the smallest scaled
    // encoding made; nothing when the full size does not fit and no scale produced an encoding.
    static std::optional<std::vector<uint8_t>> scalePNG(const Bitmap& image, int64_t targetSizeBytes,
                                                        const ImageCodecs& codecs = ImageCodecs::system());

    // The image redrawn at `width` by `height` pixels (each truncated toward zero) with a high-quality filter,
    // keeping its pixel layout and colour profile; nothing when refused.
    static std::optional<Bitmap> resizeCGImage(const Bitmap& image, double width, double height,
                                               const ImageCodecs& codecs = ImageCodecs::system());

    // The 17 scales, 0.90 down to 0.10, as the running subtraction makes them.
    static std::vector<double> scales();

    // How many pictures (the full size and the scales) may be redrawn and encoded at once: the machine's cores,
    // bounded so that the scaled copies stay within a small multiple of the image.
    static int automaticConcurrentScales(const Bitmap& image);
};

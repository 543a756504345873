#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/LimitedEncoding.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One function per output type behind encodeImage(). Each takes a well-formed bitmap (see WellFormedBitmap.h)
// and returns the whole file in memory, or nothing when its library refuses.
using EncodedImage = std::optional<std::vector<uint8_t>>;

EncodedImage encodeJpeg(const Bitmap& image, int qualityPercent);
EncodedImage encodeHeic(const Bitmap& image, int qualityPercent);
// As encodeHeic, but stops once the coded tiles of a picture larger than one tile exceed `sizeLimit` bytes.
// `tileWorkers` tiles are encoded at once (0: as many as the cores and memory allow); the bytes do not depend on it.
std::optional<LimitedEncoding> encodeHeicWithin(const Bitmap& image, int qualityPercent, std::size_t sizeLimit,
                                                unsigned tileWorkers);
EncodedImage encodePng(const Bitmap& image);
// As encodePng, but stops once the image data alone exceeds `sizeLimit` bytes. Nothing when the encoder fails.
std::optional<LimitedEncoding> encodePngWithin(const Bitmap& image, std::size_t sizeLimit);
EncodedImage encodeTiff(const Bitmap& image);
// As encodeTiff, but stops once the strips written exceed `sizeLimit` bytes. Nothing when the encoder fails.
std::optional<LimitedEncoding> encodeTiffWithin(const Bitmap& image, std::size_t sizeLimit);
EncodedImage encodeBmp(const Bitmap& image);

// The bitmap's ICC profile, without any padding after it, when it is one that can describe RGB pixels; empty
// otherwise. A profile of another colour space (a grey profile kept from a grey source whose pixels were expanded
// to RGB, say) or a truncated one would make readers misinterpret the colours, so it is left out.
std::span<const uint8_t> rgbIccProfile(const Bitmap& image);

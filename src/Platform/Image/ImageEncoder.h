#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/LimitedEncoding.h"
#include "Platform/Image/UniformType.h"

#include <cstdint>
#include <optional>
#include <vector>

// Encodes one image into memory. `lossyQuality` (0...1, clamped; NaN counts as 0) is used by JPEG and HEIC and
// ignored by the others. Nothing when the encoder fails.
std::optional<std::vector<uint8_t>> encodeImage(const Bitmap& image, UniformType type,
                                                std::optional<float> lossyQuality = std::nullopt);

// As encodeImage, against a size limit: PNG, TIFF and tiled HEIC stop as soon as their image data is certain to
// exceed it, the other types are encoded whole and marked over the limit when they exceed it. Nothing when the
// encoder fails.
std::optional<LimitedEncoding> encodeImageWithin(const Bitmap& image, UniformType type,
                                                 std::optional<float> lossyQuality, std::size_t sizeLimit);

// The setting a lossy quality comes to in the encoder of `type`, where distinct qualities make the very same file:
// JPEG files are made at whole percentages, and libheif hands x265 the rate factor (100 - percent) / 2 in whole
// numbers, so HEIC percentages pair up. Nothing for the lossless types, which take no quality.
std::optional<int> lossyEncoderSetting(UniformType type, float lossyQuality);

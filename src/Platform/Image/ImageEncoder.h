#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/UniformType.h"

#include <cstdint>
#include <optional>
#include <vector>

// Encodes one image into memory. `lossyQuality` (0...1, clamped; NaN counts as 0) is used by JPEG and HEIC and
// ignored by the others. Nothing when the encoder fails.
std::optional<std::vector<uint8_t>> encodeImage(const Bitmap& image, UniformType type,
                                                std::optional<float> lossyQuality = std::nullopt);

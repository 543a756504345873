#pragma once

#include "Platform/Image/Bitmap.h"

#include <optional>

// Redraws `image` at `width` by `height` pixels, each truncated toward zero, with a high-quality filter.
// Keeps the layout and colour profile. Nothing for a size under one pixel or too large to allocate.
std::optional<Bitmap> resampleBitmap(const Bitmap& image, double width, double height);

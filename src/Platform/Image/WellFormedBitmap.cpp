/*
 * Checks a bitmap's dimensions against its buffer size without touching the pixels.
 */
#include "Platform/Image/WellFormedBitmap.h"

#include <limits>

bool isWellFormedBitmap(const Bitmap& image)
{
    if (image.width <= 0 || image.height <= 0) {
        return false;
    }
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    // Dividing avoids an overflowing product, which could wrap and match a small buffer.
    if (width > std::numeric_limits<std::size_t>::max() / image.channels() / height) {
        return false;
    }
    return image.pixels.size() == image.rowBytes() * height;
}

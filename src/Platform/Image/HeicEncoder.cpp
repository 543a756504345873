/*
 * Encodes a bitmap as HEIC through a quality sweep made for a single quality, with a size limit or
 * without one.
 */
#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/HeicQualitySweep.h"

#include <limits>

std::optional<LimitedEncoding> encodeHeicWithin(const Bitmap& image, int qualityPercent, std::size_t sizeLimit,
                                                unsigned tileWorkers)
{
    return HeicQualitySweep(image, sizeLimit, {}, tileWorkers).encodeWithin(static_cast<float>(qualityPercent) / 100);
}

EncodedImage encodeHeic(const Bitmap& image, int qualityPercent)
{
    // No size exceeds the largest limit, so only a failed encoding leaves nothing to return.
    std::optional<LimitedEncoding> encoding =
        encodeHeicWithin(image, qualityPercent, std::numeric_limits<std::size_t>::max(), 0);
    if (!encoding) {
        return std::nullopt;
    }
    return std::move(encoding->bytes);
}

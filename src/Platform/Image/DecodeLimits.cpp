/*
 * Decides from declared dimensions alone whether decoding may go on, and reports refusals through
 * the optional reason string.
 */
#include "Platform/Image/DecodeLimits.h"

bool decodedDimensionsAllowed(int64_t width, int64_t height, std::string* whyNot)
{
    if (width <= 0 || height <= 0) {
        decodeFailure(whyNot, "the image declares no pixels (" + std::to_string(width) + " by " +
                                  std::to_string(height) + ")");
        return false;
    }
    // The side tests come first, so the product is at most 2^36 and cannot overflow. 30000 by
    // 20000 passes them but is refused for its 600 million pixels.
    if (width > maximumDecodedSide || height > maximumDecodedSide ||
        width * height > maximumDecodedPixelCount) {
        decodeFailure(whyNot, "the image declares " + std::to_string(width) + " by " + std::to_string(height) +
                                  " pixels, beyond the " + std::to_string(maximumDecodedPixelCount / 1'000'000) +
                                  "-megapixel safety limit");
        return false;
    }
    return true;
}

// The nullopt_t result converts to an empty optional of whatever type the caller returns.
std::nullopt_t decodeFailure(std::string* whyNot, std::string reason)
{
    if (whyNot)
        *whyNot = std::move(reason);
    return std::nullopt;
}

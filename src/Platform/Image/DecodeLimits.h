#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Declared dimensions are checked against these before any pixel memory is taken, so a small file that claims
// an enormous picture (a decompression bomb) is refused instead of exhausting memory. 500 megapixels leaves
// room for large panoramas and 100-megapixel photos; the side limit keeps index arithmetic far from overflow.
inline constexpr int64_t maximumDecodedPixelCount = 500'000'000;
inline constexpr int64_t maximumDecodedSide = 1 << 18;

// True when width by height may be decoded; otherwise false with the reason in `whyNot`.
bool decodedDimensionsAllowed(int64_t width, int64_t height, std::string* whyNot);

// Stores `reason` in `whyNot` (when given) and returns nothing, so decoders can write `return decodeFailure(...)`.
std::nullopt_t decodeFailure(std::string* whyNot, std::string reason);

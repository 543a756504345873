#pragma once

#include <cstdint>
#include <span>
#include <vector>

// 16-bit samples rounded to 8 bits, as libpng and libtiff round them: v × 255 / 65535 to the nearest integer.
std::vector<uint8_t> eightBitSamples(std::span<const uint16_t> samples);

/*
 * Scales each sample by a multiplication and a shift, avoiding a division.
 */
#include "Platform/Image/DeepSamples.h"

std::vector<uint8_t> eightBitSamples(std::span<const uint16_t> samples)
{
    std::vector<uint8_t> rounded(samples.size());
    // 128 gives 65535 >> 16 = 0 and 129 gives 65790 >> 16 = 1; 65535 gives 255, without
    // overflowing 32 bits.
    for (std::size_t i = 0; i < samples.size(); ++i)
        rounded[i] = static_cast<uint8_t>((uint32_t{samples[i]} * 255 + 32895) >> 16);
    return rounded;
}

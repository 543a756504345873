#include "Platform/Image/ColorConversion.h"

#include <cstring>

namespace {
uint8_t multiplyInks(unsigned a, unsigned b)
{
    return static_cast<uint8_t>((a * b + 127) / 255);
}
} // namespace

void convertCmykToRgb(const uint8_t* cmyk, uint8_t* rgb, std::size_t pixelCount, bool invertedInks)
{
    // Writing may overlap reading when converting in place: RGB is never ahead of the CMYK being read.
    for (std::size_t index = 0; index < pixelCount; ++index, cmyk += 4, rgb += 3) {
        unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!invertedInks) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        // Now each value is the amount of paper left uncovered by that ink.
        rgb[0] = multiplyInks(c, k);
        rgb[1] = multiplyInks(m, k);
        rgb[2] = multiplyInks(y, k);
    }
}

void expandGreyToRgb(const uint8_t* grey, uint8_t* rgb, std::size_t pixelCount, bool withAlpha)
{
    const std::size_t inStep = withAlpha ? 2 : 1;
    const std::size_t outStep = withAlpha ? 4 : 3;
    for (std::size_t index = 0; index < pixelCount; ++index, grey += inStep, rgb += outStep) {
        rgb[0] = rgb[1] = rgb[2] = grey[0];
        if (withAlpha)
            rgb[3] = grey[1];
    }
}

void unpremultiplyRgba(uint8_t* rgba, std::size_t pixelCount)
{
    for (std::size_t index = 0; index < pixelCount; ++index, rgba += 4) {
        const unsigned alpha = rgba[3];
        if (alpha == 255 || alpha == 0)
            continue;
        for (int channel = 0; channel < 3; ++channel) {
            const unsigned value = (rgba[channel] * 255u + alpha / 2) / alpha;
            rgba[channel] = static_cast<uint8_t>(value > 255 ? 255 : value);
        }
    }
}

std::vector<uint8_t> rgbIccProfileOnly(std::vector<uint8_t> profile)
{
    // The data colour space sits at bytes 16...19 of the profile header.
    if (profile.size() < 128 || std::memcmp(profile.data() + 16, "RGB ", 4) != 0)
        return {};
    return profile;
}

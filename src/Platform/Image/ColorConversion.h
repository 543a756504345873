#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// CMYK samples to RGB by the plain ink model, R = (1 - C)(1 - K). Adobe applications store the inks inverted
// (0 means full ink), which `invertedInks` undoes.
void convertCmykToRgb(const uint8_t* cmyk, uint8_t* rgb, std::size_t pixelCount, bool invertedInks);

// Grey samples, optionally followed by an alpha sample, to RGB or RGBA.
void expandGreyToRgb(const uint8_t* grey, uint8_t* rgb, std::size_t pixelCount, bool withAlpha);

// Premultiplied RGBA to straight alpha, in place.
void unpremultiplyRgba(uint8_t* rgba, std::size_t pixelCount);

// The profile when it describes RGB data, else nothing: a CMYK or grey profile must not travel with the RGB
// pixels we make from such images, or every encoder would write a profile that contradicts its pixels.
std::vector<uint8_t> rgbIccProfileOnly(std::vector<uint8_t> profile);

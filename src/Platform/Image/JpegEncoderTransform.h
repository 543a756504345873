#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/JpegChromaSampling.h"

#include <array>
#include <cstdint>
#include <emmintrin.h>

// The quality-independent half of baseline JPEG encoding: colour conversion to YCbCr, chroma subsampling and the
// discrete cosine transform, and the quantisation tables a quality selects.
namespace jpegencoder {

inline constexpr int coefficientsPerBlock = 64;

// How the MCU of a chroma sampling is laid out: `lumaBlocks` luma blocks (left to right, then top to bottom), then
// one Cb and one Cr block, covering `side` by `side` pixels.
struct McuLayout {
    int side;
    int lumaBlocks;
    int blocks() const { return lumaBlocks + 2; }
    int coefficients() const { return blocks() * coefficientsPerBlock; }
};
inline constexpr McuLayout layoutOf(ChromaSampling sampling)
{
    return sampling == ChromaSampling::quarter ? McuLayout{16, 4} : McuLayout{8, 1};
}
// Transformed values are kept as 16-bit integers in sixteenths: the largest coefficient of 8-bit samples is 1024.
inline constexpr float coefficientScale = 16;

inline constexpr std::array<int, 64> zigzagToNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Rounds half away from zero, as libjpeg's quantiser does.
inline int roundedToInt(float value) { return static_cast<int>(value + (value < 0 ? -0.5f : 0.5f)); }

// The same for four values at once. (-0.0 is given -0.5 instead of 0.5, which rounds to 0 all the same.)
inline __m128i roundedToInts(__m128 values)
{
    const __m128 half = _mm_or_ps(_mm_and_ps(values, _mm_set1_ps(-0.0f)), _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_add_ps(values, half));
}

// Colour-converts, subsamples and transforms the MCU at (mcuX, mcuY) into `out` (layoutOf(sampling).coefficients()
// values, each block in natural order, in sixteenths), and gives each block's largest AC magnitude in `largestAc`
// (layoutOf(sampling).blocks() values); pixels beyond the image repeat its last row and column, as libjpeg pads
// partial MCUs. A transparent pixel is taken as it would look on a white page: JPEG has no alpha.
// Without `withLuma`, only the chroma blocks are written: the luma blocks, the same at every chroma sampling, may
// be known already.
// Runs on the widest vectors the processor has.
void transformMcu(const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out, int16_t* largestAc,
                  bool withLuma = true);

// The transform is built for four lanes of floats, which every x86-64 processor has, and for eight (AVX2); both
// give the same values. These let a test compare them.
bool transformHasEightLanes();
void transformMcuOnLanes(int lanes, const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out,
                         int16_t* largestAc, bool withLuma);

struct QuantisationTables {
    std::array<std::array<uint8_t, 64>, 2> natural;  // luminance, chrominance
    std::array<std::array<float, 64>, 2> reciprocal; // in natural order, including the coefficient scale
    std::array<float, 2> largestAcReciprocal;        // the largest of each table's AC reciprocals
};

// libjpeg's quality scaling with baseline tables: 50 keeps the example tables, 100 makes every step 1.
QuantisationTables quantisationTables(int qualityPercent);

} // namespace jpegencoder

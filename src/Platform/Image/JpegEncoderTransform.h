#pragma once

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/JpegChromaSampling.h"
#include "Platform/Image/JpegLanes.h"

#include <array>
#include <cstdint>

// The quality-independent half of baseline JPEG encoding: colour conversion to YCbCr, chroma subsampling and the
// discrete cosine transform; and the quantisation tables a quality selects, with the quantiser that applies them.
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
// give the same values. This lets a test compare them.
void transformMcuOnLanes(int lanes, const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out,
                         int16_t* largestAc, bool withLuma);

// The block's 64 coefficients (in sixteenths) divided by the quantiser's steps, `reciprocal` (in natural order,
// including the coefficient scale), and rounded as libjpeg rounds, as many at a time as `L` has lanes. Quantised
// values of 8-bit samples lie within ±1024, so narrowing them to 16 bits loses nothing.
template <typename L>
[[gnu::always_inline]] inline void quantiseBlock(const int16_t* block, const float* reciprocal, int16_t* quantised)
{
    constexpr int groups = 8 / L::count;
    for (int i = 0; i < coefficientsPerBlock; i += 8) {
        typename L::Int values[groups];
        widened<L>(load<Short8>(block + i), values);
        for (int group = 0; group < groups; ++group) {
            const auto scaled = __builtin_convertvector(values[group], typename L::Float)
                                * load<typename L::Float>(reciprocal + i + group * L::count);
            values[group] = rounded<L>(scaled);
        }
        store(quantised + i, narrowed<L>(values));
    }
}
// The same on `lanes` lanes (4 or 8, where the processor has them), for a test to compare them.
void quantiseBlockOnLanes(int lanes, const int16_t* block, const float* reciprocal, int16_t* quantised);

struct QuantisationTables {
    std::array<std::array<uint8_t, 64>, 2> natural;  // luminance, chrominance
    std::array<std::array<float, 64>, 2> reciprocal; // in natural order, including the coefficient scale
    std::array<float, 2> largestAcReciprocal;        // the largest of each table's AC reciprocals
};

// libjpeg's quality scaling with baseline tables: 50 keeps the example tables, 100 makes every step 1.
QuantisationTables quantisationTables(int qualityPercent);

} // namespace jpegencoder

#include "Platform/Image/JpegEncoderTransform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

namespace jpegencoder {

namespace {

// The example tables of the JPEG standard, in natural order; libjpeg scales the same ones.
constexpr std::array<int, 64> luminanceTable = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> chrominanceTable = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Four lanes of 32-bit floats, worked on side by side: each lane goes through exactly the operations, in the same
// order, that its row, column or pixel would go through alone, so the results are bit for bit those of working on
// one at a time. SSE2 is part of every x86-64 processor.
using Lanes = __m128;

inline Lanes splat(float value) { return _mm_set1_ps(value); }

// The scaled outputs of the fast transform below are the true coefficients times 8 × s(u) × s(v); storing
// multiplies by this instead, which also applies the 16-fold fixed-point scale.
struct OutputScale {
    alignas(16) float natural[64];
    OutputScale()
    {
        double s[8];
        s[0] = 1.0;
        for (int k = 1; k < 8; ++k)
            s[k] = std::cos(k * M_PI / 16) * std::sqrt(2.0);
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u)
                natural[v * 8 + u] = static_cast<float>(coefficientScale / (8.0 * s[u] * s[v]));
    }
};

// One-dimensional 8-point DCT by the Arai-Agui-Nakajima factorisation, outputs scaled as described above, on four
// independent lanes: d[i] holds the i-th point of each.
inline void transform8(Lanes* d)
{
    const Lanes tmp0 = d[0] + d[7], tmp7 = d[0] - d[7];
    const Lanes tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
    const Lanes tmp2 = d[2] + d[5], tmp5 = d[2] - d[5];
    const Lanes tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];

    Lanes tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d[0] = tmp10 + tmp11;
    d[4] = tmp10 - tmp11;
    const Lanes z1 = (tmp12 + tmp13) * splat(0.707106781f);
    d[2] = tmp13 + z1;
    d[6] = tmp13 - z1;

    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;
    const Lanes z5 = (tmp10 - tmp12) * splat(0.382683433f);
    const Lanes z2 = splat(0.541196100f) * tmp10 + z5;
    const Lanes z4 = splat(1.306562965f) * tmp12 + z5;
    const Lanes z3 = tmp11 * splat(0.707106781f);
    const Lanes z11 = tmp7 + z3, z13 = tmp7 - z3;
    d[5] = z13 + z2;
    d[3] = z13 - z2;
    d[1] = z11 + z4;
    d[7] = z11 - z4;
}

// Turns four rows of four lanes into four columns.
inline void transpose(const Lanes* in, Lanes* out)
{
    Lanes r0 = in[0], r1 = in[1], r2 = in[2], r3 = in[3];
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    out[0] = r0;
    out[1] = r1;
    out[2] = r2;
    out[3] = r3;
}

// The two-dimensional DCT of an 8×8 block of level-shifted samples, given column by column (`columns` holds column
// x's eight samples, top to bottom, at x × `stride`), stored in natural order, and the largest magnitude among its
// AC coefficients. The rows are transformed first, then the columns, four at a time.
void transformBlock(const float* columns, int stride, int16_t* out, int16_t& largestAc)
{
    static const OutputScale scale;
    // top[x] and bottom[x]: point x of rows 0-3 and of rows 4-7.
    Lanes top[8], bottom[8];
    for (int x = 0; x < 8; ++x) {
        top[x] = _mm_load_ps(columns + x * stride);
        bottom[x] = _mm_load_ps(columns + x * stride + 4);
    }
    transform8(top);
    transform8(bottom);
    // left[y] and right[y]: row y's points 0-3 and 4-7, the lanes of the columns' transform.
    Lanes left[8], right[8];
    transpose(top, left);
    transpose(top + 4, right);
    transpose(bottom, left + 4);
    transpose(bottom + 4, right + 4);
    transform8(left);
    transform8(right);

    __m128i largest = _mm_setzero_si128();
    for (int v = 0; v < 8; ++v) {
        const __m128i low = roundedToInts(left[v] * _mm_load_ps(scale.natural + v * 8));
        const __m128i high = roundedToInts(right[v] * _mm_load_ps(scale.natural + v * 8 + 4));
        __m128i row = _mm_packs_epi32(low, high);
        _mm_store_si128(reinterpret_cast<__m128i*>(out + v * 8), row);
        if (v == 0)
            row = _mm_insert_epi16(row, 0, 0); // the DC coefficient
        largest = _mm_max_epi16(largest, _mm_max_epi16(row, _mm_sub_epi16(_mm_setzero_si128(), row)));
    }
    largest = _mm_max_epi16(largest, _mm_srli_si128(largest, 8));
    largest = _mm_max_epi16(largest, _mm_srli_si128(largest, 4));
    largest = _mm_max_epi16(largest, _mm_srli_si128(largest, 2));
    largestAc = static_cast<int16_t>(_mm_extract_epi16(largest, 0));
}

constexpr int largestMcuSide = 16;
constexpr int largestMcuPixels = largestMcuSide * largestMcuSide;

// The pixel at `pixel` as four bytes, red lowest: with three channels, the fourth is the next pixel's red, or
// nothing at the image's last pixel, `last`, which is read byte by byte.
template <int channels>
inline uint32_t pixelBytes(const uint8_t* pixel, const uint8_t* last)
{
    uint32_t bytes;
    if (channels == 3 && pixel == last)
        return pixel[0] | pixel[1] << 8 | pixel[2] << 16;
    std::memcpy(&bytes, pixel, sizeof bytes);
    return bytes;
}

// The MCU's pixels as planes of red, green and blue, `mcuSide` by `mcuSide`, column by column (the transform's
// first pass takes the columns' samples side by side), four pixels of a column at a time; pixels beyond the image
// repeat its last row and column. With alpha, a transparent pixel is taken as it would look on a white page.
template <int channels>
void gatherMcu(const Bitmap& image, int mcuSide, int mcuX, int mcuY, float* red, float* green, float* blue)
{
    const uint8_t* rows[largestMcuSide];
    for (int py = 0; py < mcuSide; ++py)
        rows[py] = image.pixels.data()
                   + static_cast<std::size_t>(std::min(mcuY * mcuSide + py, image.height - 1)) * image.rowBytes();
    const uint8_t* last = image.pixels.data() + image.pixels.size() - channels;
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const Lanes white = splat(255);
    for (int px = 0; px < mcuSide; ++px) {
        const std::size_t column = static_cast<std::size_t>(std::min(mcuX * mcuSide + px, image.width - 1)) * channels;
        for (int py = 0; py < mcuSide; py += 4) {
            const __m128i bytes = _mm_setr_epi32(static_cast<int>(pixelBytes<channels>(rows[py] + column, last)),
                                                 static_cast<int>(pixelBytes<channels>(rows[py + 1] + column, last)),
                                                 static_cast<int>(pixelBytes<channels>(rows[py + 2] + column, last)),
                                                 static_cast<int>(pixelBytes<channels>(rows[py + 3] + column, last)));
            Lanes r = _mm_cvtepi32_ps(_mm_and_si128(bytes, byteMask));
            Lanes g = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(bytes, 8), byteMask));
            Lanes b = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(bytes, 16), byteMask));
            if constexpr (channels == 4) {
                const Lanes opacity = _mm_cvtepi32_ps(_mm_srli_epi32(bytes, 24)) / white;
                r = white - (white - r) * opacity;
                g = white - (white - g) * opacity;
                b = white - (white - b) * opacity;
            }
            const int i = px * mcuSide + py;
            _mm_store_ps(red + i, r);
            _mm_store_ps(green + i, g);
            _mm_store_ps(blue + i, b);
        }
    }
}

// 4:2:0: each chroma sample of the 8×8 block is the mean of a 2×2 square of the 16×16 plane, whose two upper
// samples are added first, left to right, then the lower ones. Plane and block are column by column.
void quarterChroma(const float* plane, float* block)
{
    for (int x = 0; x < 8; ++x) {
        const float* left = plane + 2 * x * largestMcuSide;
        const float* right = left + largestMcuSide;
        for (int y = 0; y < 8; y += 4) {
            const Lanes leftTop = _mm_load_ps(left + 2 * y), leftBottom = _mm_load_ps(left + 2 * y + 4);
            const Lanes rightTop = _mm_load_ps(right + 2 * y), rightBottom = _mm_load_ps(right + 2 * y + 4);
            const Lanes sum = _mm_shuffle_ps(leftTop, leftBottom, _MM_SHUFFLE(2, 0, 2, 0))
                              + _mm_shuffle_ps(rightTop, rightBottom, _MM_SHUFFLE(2, 0, 2, 0))
                              + _mm_shuffle_ps(leftTop, leftBottom, _MM_SHUFFLE(3, 1, 3, 1))
                              + _mm_shuffle_ps(rightTop, rightBottom, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_store_ps(block + x * 8 + y, sum * splat(0.25f));
        }
    }
}

} // namespace

void transformMcu(const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out, int16_t* largestAc,
                  bool withLuma)
{
    const McuLayout layout = layoutOf(sampling);
    const int mcuSide = layout.side;
    alignas(16) float red[largestMcuPixels], green[largestMcuPixels], blue[largestMcuPixels];
    if (image.channels() == 4)
        gatherMcu<4>(image, mcuSide, mcuX, mcuY, red, green, blue);
    else
        gatherMcu<3>(image, mcuSide, mcuX, mcuY, red, green, blue);

    // JFIF's YCbCr rounded to 8-bit samples, as libjpeg converts, then level-shifted so every plane is centred on
    // zero. Unrounded values would code differently from the one-shot encoder's, most visibly at full chroma and
    // the finest quantisation. The sums are positive when truncated, so truncation rounds.
    alignas(16) float luma[largestMcuPixels], cb[largestMcuPixels], cr[largestMcuPixels];
    const auto rounded = [](Lanes positive) {
        return _mm_cvtepi32_ps(_mm_cvttps_epi32(positive + splat(0.5f))) - splat(128);
    };
    for (int i = 0; i < mcuSide * mcuSide; i += 4) {
        const Lanes r = _mm_load_ps(red + i), g = _mm_load_ps(green + i), b = _mm_load_ps(blue + i);
        if (withLuma)
            _mm_store_ps(luma + i, rounded(splat(0.299f) * r + splat(0.587f) * g + splat(0.114f) * b));
        _mm_store_ps(cb + i, rounded(splat(-0.168736f) * r - splat(0.331264f) * g + splat(0.5f) * b + splat(128)));
        _mm_store_ps(cr + i, rounded(splat(0.5f) * r - splat(0.418688f) * g - splat(0.081312f) * b + splat(128)));
    }

    for (int quadrant = 0; withLuma && quadrant < layout.lumaBlocks; ++quadrant) {
        const int top = (quadrant / 2) * 8, left = (quadrant % 2) * 8;
        transformBlock(luma + left * mcuSide + top, mcuSide, out + quadrant * coefficientsPerBlock,
                       largestAc[quadrant]);
    }
    const float* planes[2] = {cb, cr};
    for (int plane = 0; plane < 2; ++plane) {
        const int block = layout.lumaBlocks + plane;
        if (sampling == ChromaSampling::full) {
            transformBlock(planes[plane], 8, out + block * coefficientsPerBlock, largestAc[block]);
            continue;
        }
        alignas(16) float quartered[64];
        quarterChroma(planes[plane], quartered);
        transformBlock(quartered, 8, out + block * coefficientsPerBlock, largestAc[block]);
    }
}

QuantisationTables quantisationTables(int qualityPercent)
{
    const int percent = std::clamp(qualityPercent, 1, 100);
    const int scale = percent < 50 ? 5000 / percent : 200 - percent * 2;
    QuantisationTables tables{};
    const std::array<int, 64>* bases[2] = {&luminanceTable, &chrominanceTable};
    for (int table = 0; table < 2; ++table) {
        for (int i = 0; i < 64; ++i)
            tables.natural[table][i] = static_cast<uint8_t>(std::clamp(((*bases[table])[i] * scale + 50) / 100, 1, 255));
        for (int i = 0; i < 64; ++i)
            tables.reciprocal[table][i] = 1.0f / (tables.natural[table][i] * coefficientScale);
        tables.largestAcReciprocal[table] =
            *std::max_element(tables.reciprocal[table].begin() + 1, tables.reciprocal[table].end());
    }
    return tables;
}


} // namespace jpegencoder

#include "Platform/Image/JpegEncoderTransform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

using Float4 = Lanes<4>::Float;
using Float8 = Lanes<8>::Float;

#define ALWAYS_INLINE [[gnu::always_inline]] inline

// The scaled outputs of the fast transform below are the true coefficients times 8 × s(u) × s(v); storing
// multiplies by this instead, which also applies the 16-fold fixed-point scale.
struct OutputScale {
    alignas(32) float natural[64];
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
const OutputScale outputScale;

// One-dimensional 8-point DCT by the Arai-Agui-Nakajima factorisation, outputs scaled as described above, on
// independent lanes: d[i] holds the i-th point of each.
template <typename F>
ALWAYS_INLINE void transform8(F* d)
{
    const F tmp0 = d[0] + d[7], tmp7 = d[0] - d[7];
    const F tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
    const F tmp2 = d[2] + d[5], tmp5 = d[2] - d[5];
    const F tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];

    F tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d[0] = tmp10 + tmp11;
    d[4] = tmp10 - tmp11;
    const F z1 = (tmp12 + tmp13) * splat<F>(0.707106781f);
    d[2] = tmp13 + z1;
    d[6] = tmp13 - z1;

    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;
    const F z5 = (tmp10 - tmp12) * splat<F>(0.382683433f);
    const F z2 = splat<F>(0.541196100f) * tmp10 + z5;
    const F z4 = splat<F>(1.306562965f) * tmp12 + z5;
    const F z3 = tmp11 * splat<F>(0.707106781f);
    const F z11 = tmp7 + z3, z13 = tmp7 - z3;
    d[5] = z13 + z2;
    d[3] = z13 - z2;
    d[1] = z11 + z4;
    d[7] = z11 - z4;
}

// Turns a square of vectors (as many as lanes), `in[i]` `step` apart, into its transpose in `out`, also `step` apart.
ALWAYS_INLINE void transpose(const Float4* in, Float4* out, int step)
{
    const Float4 r0 = in[0], r1 = in[step], r2 = in[2 * step], r3 = in[3 * step];
    const Float4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const Float4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[step] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[2 * step] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[3 * step] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

ALWAYS_INLINE void transpose(const Float8* in, Float8* out, int step)
{
    Float8 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(in[i * step], in[(i + 1) * step], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(in[i * step], in[(i + 1) * step], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
        out[i * step] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        out[(i + 4) * step] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// The two-dimensional DCT of an 8×8 block of level-shifted samples, given column by column (`columns` holds column
// x's eight samples, top to bottom, at x × `stride`), stored in natural order, and the largest magnitude among its
// AC coefficients. The rows are transformed first, then the columns, as many at a time as there are lanes.
template <typename L>
ALWAYS_INLINE void transformBlock(const float* columns, int stride, int16_t* out, int16_t& largestAc)
{
    using F = typename L::Float;
    constexpr int groups = 8 / L::count;
    // rows[g][x]: point x of rows g × lanes onwards, one lane a row; then, transposed, cols[g][y]: row y's points
    // g × lanes onwards, one lane a column.
    F rows[groups][8], cols[groups][8];
    for (int g = 0; g < groups; ++g) {
        for (int x = 0; x < 8; ++x)
            rows[g][x] = load<F>(columns + x * stride + g * L::count);
        transform8(rows[g]);
    }
    for (int g = 0; g < groups; ++g)
        for (int h = 0; h < groups; ++h)
            transpose(&rows[g][h * L::count], &cols[h][g * L::count], 1);
    for (int h = 0; h < groups; ++h)
        transform8(cols[h]);

    // No coefficient of 8-bit samples exceeds 1024, 16384 sixteenths, in magnitude: narrowing to 16 bits loses nothing.
    Short8 largest = {};
    for (int v = 0; v < 8; ++v) {
        typename L::Int parts[groups];
        for (int h = 0; h < groups; ++h)
            parts[h] = rounded<L>(cols[h][v] * load<F>(outputScale.natural + v * 8 + h * L::count));
        Short8 row = narrowed<L>(parts);
        std::memcpy(out + v * 8, &row, sizeof row);
        if (v == 0)
            row[0] = 0; // the DC coefficient
        const Short8 magnitude = row < 0 ? -row : row;
        largest = largest > magnitude ? largest : magnitude;
    }
    int16_t largestValue = 0;
    for (int i = 0; i < 8; ++i)
        largestValue = std::max<int16_t>(largestValue, largest[i]);
    largestAc = largestValue;
}

constexpr int largestMcuSide = 16;
constexpr int largestMcuPixels = largestMcuSide * largestMcuSide;

// The pixel at `pixel` as four bytes, red lowest: with three channels, the fourth is the next pixel's red, or
// nothing at the image's last pixel, `last`, which is read byte by byte.
template <int channels>
ALWAYS_INLINE uint32_t pixelBytes(const uint8_t* pixel, const uint8_t* last)
{
    uint32_t bytes;
    if (channels == 3 && pixel == last)
        return pixel[0] | pixel[1] << 8 | pixel[2] << 16;
    std::memcpy(&bytes, pixel, sizeof bytes);
    return bytes;
}

// The MCU's pixels as planes of red, green and blue, `mcuSide` by `mcuSide`, column by column (the transform's
// first pass takes the columns' samples side by side), as many pixels of a column at a time as there are lanes;
// pixels beyond the image repeat its last row and column. With alpha, a transparent pixel is taken as it would look
// on a white page.
template <typename L, int channels>
ALWAYS_INLINE void gatherMcu(const Bitmap& image, int mcuSide, int mcuX, int mcuY, float* red, float* green,
                             float* blue)
{
    using F = typename L::Float;
    using Int = typename L::Int;
    const uint8_t* rows[largestMcuSide];
    for (int py = 0; py < mcuSide; ++py)
        rows[py] = image.pixels.data()
                   + static_cast<std::size_t>(std::min(mcuY * mcuSide + py, image.height - 1)) * image.rowBytes();
    const uint8_t* last = image.pixels.data() + image.pixels.size() - channels;
    const Int byteMask = splat<Int>(0xFF);
    const F white = splat<F>(255.0f);
    for (int px = 0; px < mcuSide; ++px) {
        const std::size_t column = static_cast<std::size_t>(std::min(mcuX * mcuSide + px, image.width - 1)) * channels;
        for (int py = 0; py < mcuSide; py += L::count) {
            Int bytes;
            for (int lane = 0; lane < L::count; ++lane)
                bytes[lane] = static_cast<int32_t>(pixelBytes<channels>(rows[py + lane] + column, last));
            F r = __builtin_convertvector(bytes & byteMask, F);
            F g = __builtin_convertvector((bytes >> 8) & byteMask, F);
            F b = __builtin_convertvector((bytes >> 16) & byteMask, F);
            if constexpr (channels == 4) {
                const F opacity = __builtin_convertvector((bytes >> 24) & byteMask, F) / white;
                r = white - (white - r) * opacity;
                g = white - (white - g) * opacity;
                b = white - (white - b) * opacity;
            }
            const int i = px * mcuSide + py;
            store(red + i, r);
            store(green + i, g);
            store(blue + i, b);
        }
    }
}

// 4:2:0: each chroma sample of the 8×8 block is the mean of a 2×2 square of the 16×16 plane, whose two upper
// samples are added first, left to right, then the lower ones. Plane and block are column by column.
ALWAYS_INLINE void quarterChroma(const float* plane, float* block)
{
    for (int x = 0; x < 8; ++x) {
        const float* left = plane + 2 * x * largestMcuSide;
        const float* right = left + largestMcuSide;
        for (int y = 0; y < 8; y += 4) {
            const Float4 leftTop = load<Float4>(left + 2 * y), leftBottom = load<Float4>(left + 2 * y + 4);
            const Float4 rightTop = load<Float4>(right + 2 * y), rightBottom = load<Float4>(right + 2 * y + 4);
            const Float4 sum = __builtin_shufflevector(leftTop, leftBottom, 0, 2, 4, 6)
                               + __builtin_shufflevector(rightTop, rightBottom, 0, 2, 4, 6)
                               + __builtin_shufflevector(leftTop, leftBottom, 1, 3, 5, 7)
                               + __builtin_shufflevector(rightTop, rightBottom, 1, 3, 5, 7);
            store(block + x * 8 + y, sum * splat<Float4>(0.25f));
        }
    }
}

// A colour sum rounded to a whole sample and level-shifted. The sums are positive, so truncation rounds.
template <typename F, typename Int>
ALWAYS_INLINE F roundedSample(F positive)
{
    return __builtin_convertvector(__builtin_convertvector(positive + splat<F>(0.5f), Int), F) - splat<F>(128.0f);
}

template <typename L>
ALWAYS_INLINE void transformMcuOn(const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out,
                                  int16_t* largestAc, bool withLuma)
{
    using F = typename L::Float;
    const McuLayout layout = layoutOf(sampling);
    const int mcuSide = layout.side;
    alignas(32) float red[largestMcuPixels], green[largestMcuPixels], blue[largestMcuPixels];
    if (image.channels() == 4)
        gatherMcu<L, 4>(image, mcuSide, mcuX, mcuY, red, green, blue);
    else
        gatherMcu<L, 3>(image, mcuSide, mcuX, mcuY, red, green, blue);

    // JFIF's YCbCr rounded to 8-bit samples, as libjpeg converts, then level-shifted so every plane is centred on
    // zero. Unrounded values would code differently from the one-shot encoder's, most visibly at full chroma and
    // the finest quantisation.
    alignas(32) float luma[largestMcuPixels], cb[largestMcuPixels], cr[largestMcuPixels];
    using Int = typename L::Int;
    for (int i = 0; i < mcuSide * mcuSide; i += L::count) {
        const F r = load<F>(red + i), g = load<F>(green + i), b = load<F>(blue + i);
        if (withLuma)
            store(luma + i, roundedSample<F, Int>(splat<F>(0.299f) * r + splat<F>(0.587f) * g + splat<F>(0.114f) * b));
        store(cb + i, roundedSample<F, Int>(splat<F>(-0.168736f) * r - splat<F>(0.331264f) * g + splat<F>(0.5f) * b
                                    + splat<F>(128.0f)));
        store(cr + i, roundedSample<F, Int>(splat<F>(0.5f) * r - splat<F>(0.418688f) * g - splat<F>(0.081312f) * b
                                    + splat<F>(128.0f)));
    }

    for (int quadrant = 0; withLuma && quadrant < layout.lumaBlocks; ++quadrant) {
        const int top = (quadrant / 2) * 8, left = (quadrant % 2) * 8;
        transformBlock<L>(luma + left * mcuSide + top, mcuSide, out + quadrant * coefficientsPerBlock,
                          largestAc[quadrant]);
    }
    const float* planes[2] = {cb, cr};
    for (int plane = 0; plane < 2; ++plane) {
        const int block = layout.lumaBlocks + plane;
        if (sampling == ChromaSampling::full) {
            transformBlock<L>(planes[plane], 8, out + block * coefficientsPerBlock, largestAc[block]);
            continue;
        }
        alignas(32) float quartered[64];
        quarterChroma(planes[plane], quartered);
        transformBlock<L>(quartered, 8, out + block * coefficientsPerBlock, largestAc[block]);
    }
}

void transformMcuOnFourLanes(const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out,
                             int16_t* largestAc, bool withLuma)
{
    transformMcuOn<Lanes<4>>(image, sampling, mcuX, mcuY, out, largestAc, withLuma);
}

[[gnu::target("avx2")]] void transformMcuOnEightLanes(const Bitmap& image, ChromaSampling sampling, int mcuX,
                                                      int mcuY, int16_t* out, int16_t* largestAc, bool withLuma)
{
    transformMcuOn<Lanes<8>>(image, sampling, mcuX, mcuY, out, largestAc, withLuma);
}

[[gnu::target("avx2")]] void quantiseBlockOnEightLanes(const int16_t* block, const float* reciprocal,
                                                       int16_t* quantised)
{
    quantiseBlock<Lanes<8>>(block, reciprocal, quantised);
}

#undef ALWAYS_INLINE

} // namespace

bool hasEightLanes()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

void transformMcuOnLanes(int lanes, const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out,
                         int16_t* largestAc, bool withLuma)
{
    if (lanes == 8)
        transformMcuOnEightLanes(image, sampling, mcuX, mcuY, out, largestAc, withLuma);
    else
        transformMcuOnFourLanes(image, sampling, mcuX, mcuY, out, largestAc, withLuma);
}

void quantiseBlockOnLanes(int lanes, const int16_t* block, const float* reciprocal, int16_t* quantised)
{
    if (lanes == 8)
        quantiseBlockOnEightLanes(block, reciprocal, quantised);
    else
        quantiseBlock<Lanes<4>>(block, reciprocal, quantised);
}

void transformMcu(const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out, int16_t* largestAc,
                  bool withLuma)
{
    static const auto widest = hasEightLanes() ? transformMcuOnEightLanes : transformMcuOnFourLanes;
    widest(image, sampling, mcuX, mcuY, out, largestAc, withLuma);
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

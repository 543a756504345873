#include "Platform/Image/JpegEncoderTransform.h"

#include <algorithm>
#include <cmath>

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

// The scaled outputs of the fast transform below are the true coefficients times 8 × s(u) × s(v); storing
// multiplies by this instead, which also applies the 16-fold fixed-point scale.
struct OutputScale {
    float natural[64];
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

// One-dimensional 8-point DCT by the Arai-Agui-Nakajima factorisation, outputs scaled as described above.
inline void transform8(float* d, int stride)
{
    const float tmp0 = d[0 * stride] + d[7 * stride], tmp7 = d[0 * stride] - d[7 * stride];
    const float tmp1 = d[1 * stride] + d[6 * stride], tmp6 = d[1 * stride] - d[6 * stride];
    const float tmp2 = d[2 * stride] + d[5 * stride], tmp5 = d[2 * stride] - d[5 * stride];
    const float tmp3 = d[3 * stride] + d[4 * stride], tmp4 = d[3 * stride] - d[4 * stride];

    float tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d[0 * stride] = tmp10 + tmp11;
    d[4 * stride] = tmp10 - tmp11;
    const float z1 = (tmp12 + tmp13) * 0.707106781f;
    d[2 * stride] = tmp13 + z1;
    d[6 * stride] = tmp13 - z1;

    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;
    const float z5 = (tmp10 - tmp12) * 0.382683433f;
    const float z2 = 0.541196100f * tmp10 + z5;
    const float z4 = 1.306562965f * tmp12 + z5;
    const float z3 = tmp11 * 0.707106781f;
    const float z11 = tmp7 + z3, z13 = tmp7 - z3;
    d[5 * stride] = z13 + z2;
    d[3 * stride] = z13 - z2;
    d[1 * stride] = z11 + z4;
    d[7 * stride] = z11 - z4;
}

// The two-dimensional DCT of an 8×8 block of level-shifted samples (row-major, changed in place), stored in
// zigzag order.
void transformBlock(float samples[64], int16_t* out)
{
    static const OutputScale scale;
    for (int row = 0; row < 8; ++row)
        transform8(samples + row * 8, 1);
    for (int column = 0; column < 8; ++column)
        transform8(samples + column, 8);
    for (int k = 0; k < 64; ++k) {
        const int natural = zigzagToNatural[k];
        out[k] = static_cast<int16_t>(roundedToInt(samples[natural] * scale.natural[natural]));
    }
}

constexpr int largestMcuSide = 16;

// The MCU's pixels as planes of red, green and blue, `mcuSide` by `mcuSide`; pixels beyond the image repeat its
// last row and column. With alpha, a transparent pixel is taken as it would look on a white page.
template <int channels>
void gatherMcu(const Bitmap& image, int mcuSide, int mcuX, int mcuY, float (&red)[256], float (&green)[256],
               float (&blue)[256])
{
    int columns[largestMcuSide];
    for (int px = 0; px < mcuSide; ++px)
        columns[px] = std::min(mcuX * mcuSide + px, image.width - 1) * channels;
    for (int py = 0; py < mcuSide; ++py) {
        const int y = std::min(mcuY * mcuSide + py, image.height - 1);
        const uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.rowBytes();
        for (int px = 0; px < mcuSide; ++px) {
            const uint8_t* pixel = row + columns[px];
            float r = pixel[0], g = pixel[1], b = pixel[2];
            if constexpr (channels == 4) {
                const float alpha = pixel[3] / 255.0f;
                r = 255 - (255 - r) * alpha;
                g = 255 - (255 - g) * alpha;
                b = 255 - (255 - b) * alpha;
            }
            red[py * mcuSide + px] = r;
            green[py * mcuSide + px] = g;
            blue[py * mcuSide + px] = b;
        }
    }
}

} // namespace

void transformMcu(const Bitmap& image, ChromaSampling sampling, int mcuX, int mcuY, int16_t* out)
{
    const McuLayout layout = layoutOf(sampling);
    const int mcuSide = layout.side;
    float red[256], green[256], blue[256];
    if (image.channels() == 4)
        gatherMcu<4>(image, mcuSide, mcuX, mcuY, red, green, blue);
    else
        gatherMcu<3>(image, mcuSide, mcuX, mcuY, red, green, blue);

    // JFIF's YCbCr rounded to 8-bit samples, as libjpeg converts, then level-shifted so every plane is centred on
    // zero. Unrounded values would code differently from the one-shot encoder's, most visibly at full chroma and
    // the finest quantisation. The sums are positive when truncated, so truncation rounds.
    float luma[256], cb[256], cr[256];
    auto rounded = [](float positive) { return static_cast<float>(static_cast<int>(positive + 0.5f)) - 128; };
    for (int i = 0; i < mcuSide * mcuSide; ++i) {
        luma[i] = rounded(0.299f * red[i] + 0.587f * green[i] + 0.114f * blue[i]);
        cb[i] = rounded(-0.168736f * red[i] - 0.331264f * green[i] + 0.5f * blue[i] + 128);
        cr[i] = rounded(0.5f * red[i] - 0.418688f * green[i] - 0.081312f * blue[i] + 128);
    }

    float block[64];
    for (int quadrant = 0; quadrant < layout.lumaBlocks; ++quadrant) {
        const int top = (quadrant / 2) * 8, left = (quadrant % 2) * 8;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                block[y * 8 + x] = luma[(top + y) * mcuSide + left + x];
        transformBlock(block, out + quadrant * coefficientsPerBlock);
    }
    const float* planes[2] = {cb, cr};
    for (int plane = 0; plane < 2; ++plane) {
        const float* p = planes[plane];
        int16_t* chromaOut = out + (layout.lumaBlocks + plane) * coefficientsPerBlock;
        if (sampling == ChromaSampling::full) {
            std::copy(p, p + 64, block);
            transformBlock(block, chromaOut);
            continue;
        }
        // 4:2:0: each chroma sample is the mean of a 2×2 square.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                block[y * 8 + x] = (p[(2 * y) * mcuSide + 2 * x] + p[(2 * y) * mcuSide + 2 * x + 1]
                                    + p[(2 * y + 1) * mcuSide + 2 * x] + p[(2 * y + 1) * mcuSide + 2 * x + 1])
                                   * 0.25f;
        transformBlock(block, chromaOut);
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
        for (int k = 0; k < 64; ++k)
            tables.reciprocal[table][k] = 1.0f / (tables.natural[table][zigzagToNatural[k]] * coefficientScale);
        tables.largestAcReciprocal[table] =
            *std::max_element(tables.reciprocal[table].begin() + 1, tables.reciprocal[table].end());
    }
    return tables;
}


} // namespace jpegencoder

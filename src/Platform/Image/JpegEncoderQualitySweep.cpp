#include "Platform/Image/JpegEncoderQualitySweep.h"

#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/LossyQuality.h"
#include "Platform/Image/WellFormedBitmap.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cmath>
#include <emmintrin.h>
#include <new>
#include <span>
#include <thread>

namespace {

constexpr int coefficientsPerBlock = 64;
constexpr int blocksPerMcu = 6; // four luma blocks, then Cb, then Cr
constexpr int coefficientsPerMcu = coefficientsPerBlock * blocksPerMcu;
constexpr int mcuSide = 16;
// Transformed values are kept as 16-bit integers in sixteenths: the largest coefficient of 8-bit samples is 1024.
constexpr float coefficientScale = 16;
constexpr int largestJpegSide = 65535;

constexpr std::array<int, 64> zigzagToNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example tables of the JPEG standard, in natural order; libjpeg scales the same ones.
constexpr std::array<int, 64> luminanceTable = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> chrominanceTable = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Runs body(index) for every index in [0, count) on up to threadCount threads, in contiguous runs.
template <typename Body>
void parallelFor(int count, int threadCount, const Body& body)
{
    const int workers = std::max(1, std::min(threadCount, count));
    auto runRange = [&](int worker) {
        const int begin = static_cast<int>(static_cast<int64_t>(count) * worker / workers);
        const int end = static_cast<int>(static_cast<int64_t>(count) * (worker + 1) / workers);
        for (int index = begin; index < end; ++index)
            body(index);
    };
    std::vector<std::jthread> threads;
    for (int worker = 1; worker < workers; ++worker)
        threads.emplace_back(runRange, worker);
    runRange(0);
}

inline int roundedToInt(float value) { return static_cast<int>(value + (value < 0 ? -0.5f : 0.5f)); }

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

struct QuantisationTables {
    std::array<std::array<uint8_t, 64>, 2> natural;  // luminance, chrominance
    std::array<std::array<float, 64>, 2> reciprocal; // by zigzag position, including the coefficient scale
};

// libjpeg's quality scaling with baseline tables: 50 keeps the example tables, 100 makes every step 1.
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
    }
    return tables;
}

// Rounds half away from zero, as libjpeg's quantiser does.
inline int quantise(int16_t value, float reciprocal) { return roundedToInt(value * reciprocal); }

inline int magnitudeBits(int value)
{
    unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
    return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

// A bit for every non-zero value of the block, bit k for position k.
uint64_t nonZeroPositions(const int16_t values[64])
{
    uint64_t mask = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        const __m128i low = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(values + i)), zero);
        const __m128i high = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(values + i + 8)), zero);
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
        mask |= static_cast<uint64_t>(~zeros & 0xFFFFu) << i;
    }
    return mask;
}

// Which of the four Huffman tables a block uses: luminance or chrominance, DC or AC.
enum HuffmanSlot { luminanceDc, luminanceAc, chrominanceDc, chrominanceAc, slotCount };

struct HuffmanCode {
    std::array<uint32_t, 256> code{};
    std::array<uint8_t, 256> length{};
    std::array<uint8_t, 17> counts{}; // codes of each length 1...16, as the DHT marker stores them
    std::vector<uint8_t> symbols;
};

// The optimal length-limited code for the symbol frequencies, as in the JPEG standard's Annex K.2 (and libjpeg):
// a reserved symbol keeps any code from being all ones.
HuffmanCode optimalCode(const std::array<int64_t, 256>& frequencies)
{
    std::array<int64_t, 257> freq{};
    std::copy(frequencies.begin(), frequencies.end(), freq.begin());
    freq[256] = 1;
    std::array<int, 257> codeSize{};
    std::array<int, 257> others;
    others.fill(-1);
    for (;;) {
        int c1 = -1, c2 = -1;
        int64_t v = INT64_MAX;
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v)
                v = freq[i], c1 = i;
        v = INT64_MAX;
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v && i != c1)
                v = freq[i], c2 = i;
        if (c2 < 0)
            break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        for (++codeSize[c1]; others[c1] >= 0; ++codeSize[c1])
            c1 = others[c1];
        others[c1] = c2;
        for (++codeSize[c2]; others[c2] >= 0; ++codeSize[c2])
            c2 = others[c2];
    }
    std::array<int, 258> bits{};
    for (int i = 0; i <= 256; ++i)
        if (codeSize[i])
            ++bits[codeSize[i]];
    for (int i = 257; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0)
                --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    int longest = 16;
    while (bits[longest] == 0)
        --longest;
    bits[longest] -= 1; // the reserved symbol's code

    HuffmanCode result;
    for (int length = 1; length <= 256; ++length)
        for (int symbol = 0; symbol < 256; ++symbol)
            if (codeSize[symbol] == length)
                result.symbols.push_back(static_cast<uint8_t>(symbol));
    uint32_t code = 0;
    std::size_t next = 0;
    for (int length = 1; length <= 16; ++length) {
        result.counts[length] = static_cast<uint8_t>(bits[length]);
        for (int i = 0; i < bits[length]; ++i) {
            const uint8_t symbol = result.symbols[next++];
            result.code[symbol] = code++;
            result.length[symbol] = static_cast<uint8_t>(length);
        }
        code <<= 1;
    }
    return result;
}

// Collects entropy-coded bits most significant first, without the byte stuffing the final stream needs.
struct BitSink {
    std::vector<uint8_t> bytes;
    uint64_t pending = 0;
    int pendingCount = 0;

    void put(uint32_t value, int count)
    {
        pending = (pending << count) | (value & ((uint64_t(1) << count) - 1));
        pendingCount += count;
        while (pendingCount >= 8) {
            pendingCount -= 8;
            bytes.push_back(static_cast<uint8_t>(pending >> pendingCount));
        }
    }
};

// The final entropy-coded segment: a 0xFF byte is followed by 0x00 so it cannot be read as a marker.
struct StuffedSink {
    std::vector<uint8_t>& out;
    uint64_t pending = 0;
    int pendingCount = 0;

    void put(uint32_t value, int count)
    {
        pending = (pending << count) | (value & ((uint64_t(1) << count) - 1));
        pendingCount += count;
        while (pendingCount >= 8) {
            pendingCount -= 8;
            const uint8_t byte = static_cast<uint8_t>(pending >> pendingCount);
            out.push_back(byte);
            if (byte == 0xFF)
                out.push_back(0);
        }
    }
    void append(const BitSink& part)
    {
        for (uint8_t byte : part.bytes)
            put(byte, 8);
        if (part.pendingCount)
            put(static_cast<uint32_t>(part.pending), part.pendingCount);
    }
    void padWithOnes()
    {
        if (pendingCount)
            put(0x7F, 8 - pendingCount);
    }
};

void putMarker(std::vector<uint8_t>& out, uint8_t marker, std::size_t payloadLength)
{
    const std::size_t length = payloadLength + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)});
}

void putU16(std::vector<uint8_t>& out, int value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

} // namespace

struct JpegEncoderQualitySweep::Transformed {
    int width = 0;
    int height = 0;
    int mcuColumns = 0;
    int mcuRows = 0;
    int threadCount = 1;
    std::vector<int16_t> coefficients; // coefficientsPerMcu per MCU, MCUs row by row
    std::vector<uint8_t> iccProfile;

    const int16_t* mcu(std::size_t index) const { return coefficients.data() + index * coefficientsPerMcu; }
    std::size_t mcuCount() const { return static_cast<std::size_t>(mcuColumns) * mcuRows; }
};

JpegEncoderQualitySweep::~JpegEncoderQualitySweep() = default;

namespace {

// Colour-converts, subsamples and transforms one 16×16 MCU; pixels beyond the image repeat its last row and
// column, as libjpeg pads partial MCUs.
void transformMcu(const Bitmap& image, int mcuX, int mcuY, int16_t* out)
{
    float luma[4][64];
    float cb[16][16];
    float cr[16][16];
    const std::size_t channels = image.channels();
    for (int py = 0; py < mcuSide; ++py) {
        const int y = std::min(mcuY * mcuSide + py, image.height - 1);
        const uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.rowBytes();
        for (int px = 0; px < mcuSide; ++px) {
            const int x = std::min(mcuX * mcuSide + px, image.width - 1);
            const uint8_t* pixel = row + static_cast<std::size_t>(x) * channels;
            float r = pixel[0], g = pixel[1], b = pixel[2];
            if (channels == 4) {
                // JPEG has no alpha: a transparent pixel shows as it would on a white page.
                const float alpha = pixel[3] / 255.0f;
                r = 255 - (255 - r) * alpha;
                g = 255 - (255 - g) * alpha;
                b = 255 - (255 - b) * alpha;
            }
            const int block = (py / 8) * 2 + px / 8;
            luma[block][(py % 8) * 8 + px % 8] = 0.299f * r + 0.587f * g + 0.114f * b - 128;
            cb[py][px] = -0.168736f * r - 0.331264f * g + 0.5f * b;
            cr[py][px] = 0.5f * r - 0.418688f * g - 0.081312f * b;
        }
    }
    float cbBlock[64];
    float crBlock[64];
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            cbBlock[y * 8 + x] = (cb[2 * y][2 * x] + cb[2 * y][2 * x + 1] + cb[2 * y + 1][2 * x] + cb[2 * y + 1][2 * x + 1]) * 0.25f;
            crBlock[y * 8 + x] = (cr[2 * y][2 * x] + cr[2 * y][2 * x + 1] + cr[2 * y + 1][2 * x] + cr[2 * y + 1][2 * x + 1]) * 0.25f;
        }
    }
    for (int block = 0; block < 4; ++block)
        transformBlock(luma[block], out + block * coefficientsPerBlock);
    transformBlock(cbBlock, out + 4 * coefficientsPerBlock);
    transformBlock(crBlock, out + 5 * coefficientsPerBlock);
}

// The DC values each component carries into the first MCU of a run: the last DC of that component before it.
struct DcPredictors {
    int luma = 0, cb = 0, cr = 0;
};

DcPredictors predictorsBefore(const int16_t* previousMcu, const QuantisationTables& tables)
{
    if (!previousMcu)
        return {};
    return {quantise(previousMcu[3 * coefficientsPerBlock], tables.reciprocal[0][0]),
            quantise(previousMcu[4 * coefficientsPerBlock], tables.reciprocal[1][0]),
            quantise(previousMcu[5 * coefficientsPerBlock], tables.reciprocal[1][0])};
}

// Walks one block's quantised coefficients as JPEG's symbols: the DC difference, then runs of zeros and values.
// The block is quantised whole first and only its non-zero positions are visited, since most are zero.
template <typename Visit>
void forEachSymbol(const int16_t* block, const std::array<float, 64>& reciprocal, int& dcPredictor, bool chroma,
                   const Visit& visit)
{
    const int dcSlot = chroma ? chrominanceDc : luminanceDc;
    const int acSlot = chroma ? chrominanceAc : luminanceAc;
    alignas(16) int16_t quantised[64];
    for (int k = 0; k < 64; ++k) {
        const float scaled = block[k] * reciprocal[k];
        quantised[k] = static_cast<int16_t>(static_cast<int>(scaled + std::copysign(0.5f, scaled)));
    }
    uint64_t nonZero = nonZeroPositions(quantised) & ~uint64_t(1);

    const int dc = std::clamp<int>(quantised[0], -1024, 1023);
    const int difference = dc - dcPredictor;
    dcPredictor = dc;
    int bits = magnitudeBits(difference);
    visit(dcSlot, bits, difference < 0 ? difference - 1 : difference, bits);

    int previous = 0;
    while (nonZero) {
        const int k = __builtin_ctzll(nonZero);
        nonZero &= nonZero - 1;
        int run = k - previous - 1;
        previous = k;
        for (; run > 15; run -= 16)
            visit(acSlot, 0xF0, 0, 0);
        const int value = std::clamp<int>(quantised[k], -1023, 1023);
        bits = magnitudeBits(value);
        visit(acSlot, (run << 4) | bits, value < 0 ? value - 1 : value, bits);
    }
    if (previous != 63)
        visit(acSlot, 0x00, 0, 0);
}

template <typename Visit>
void forEachSymbolInMcus(const JpegEncoderQualitySweep::Transformed& transformed, std::size_t begin,
                         std::size_t end, const QuantisationTables& tables, const Visit& visit)
{
    DcPredictors dc = predictorsBefore(begin > 0 ? transformed.mcu(begin - 1) : nullptr, tables);
    for (std::size_t index = begin; index < end; ++index) {
        const int16_t* mcu = transformed.mcu(index);
        for (int block = 0; block < 4; ++block)
            forEachSymbol(mcu + block * coefficientsPerBlock, tables.reciprocal[0], dc.luma, false, visit);
        forEachSymbol(mcu + 4 * coefficientsPerBlock, tables.reciprocal[1], dc.cb, true, visit);
        forEachSymbol(mcu + 5 * coefficientsPerBlock, tables.reciprocal[1], dc.cr, true, visit);
    }
}

void writeHeaders(std::vector<uint8_t>& out, const JpegEncoderQualitySweep::Transformed& transformed,
                  const QuantisationTables& tables, const std::array<HuffmanCode, slotCount>& codes)
{
    out.insert(out.end(), {0xFF, 0xD8});
    putMarker(out, 0xE0, 14);
    out.insert(out.end(), {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});

    constexpr std::size_t iccChunk = 65519;
    const std::vector<uint8_t>& icc = transformed.iccProfile;
    const std::size_t chunkCount = (icc.size() + iccChunk - 1) / iccChunk;
    for (std::size_t chunk = 0; chunk < chunkCount; ++chunk) {
        const std::size_t begin = chunk * iccChunk;
        const std::size_t length = std::min(iccChunk, icc.size() - begin);
        putMarker(out, 0xE2, 14 + length);
        const char tag[] = "ICC_PROFILE";
        out.insert(out.end(), tag, tag + sizeof tag);
        out.push_back(static_cast<uint8_t>(chunk + 1));
        out.push_back(static_cast<uint8_t>(chunkCount));
        out.insert(out.end(), icc.begin() + begin, icc.begin() + begin + length);
    }

    putMarker(out, 0xDB, 2 * 65);
    for (int table = 0; table < 2; ++table) {
        out.push_back(static_cast<uint8_t>(table));
        for (int k = 0; k < 64; ++k)
            out.push_back(tables.natural[table][zigzagToNatural[k]]);
    }

    putMarker(out, 0xC0, 15);
    out.push_back(8);
    putU16(out, transformed.height);
    putU16(out, transformed.width);
    out.insert(out.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});

    std::size_t huffmanLength = 0;
    for (const HuffmanCode& code : codes)
        huffmanLength += 17 + code.symbols.size();
    putMarker(out, 0xC4, huffmanLength);
    const uint8_t classAndId[slotCount] = {0x00, 0x10, 0x01, 0x11};
    for (int slot = 0; slot < slotCount; ++slot) {
        out.push_back(classAndId[slot]);
        out.insert(out.end(), codes[slot].counts.begin() + 1, codes[slot].counts.end());
        out.insert(out.end(), codes[slot].symbols.begin(), codes[slot].symbols.end());
    }

    putMarker(out, 0xDA, 10);
    out.insert(out.end(), {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
}

} // namespace

std::unique_ptr<JpegEncoderQualitySweep> JpegEncoderQualitySweep::prepare(const Bitmap& image, int threadCount)
{
    if (!isWellFormedBitmap(image) || image.width > largestJpegSide || image.height > largestJpegSide)
        return nullptr;
    auto transformed = std::make_unique<Transformed>();
    transformed->width = image.width;
    transformed->height = image.height;
    transformed->mcuColumns = (image.width + mcuSide - 1) / mcuSide;
    transformed->mcuRows = (image.height + mcuSide - 1) / mcuSide;
    transformed->threadCount = std::max(1, threadCount);
    const std::span<const uint8_t> icc = rgbIccProfile(image);
    if (icc.size() > 255u * 65519u)
        return nullptr;
    transformed->iccProfile.assign(icc.begin(), icc.end());
    try {
        transformed->coefficients.resize(transformed->mcuCount() * coefficientsPerMcu);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const Transformed& target = *transformed;
    parallelFor(target.mcuRows, target.threadCount, [&](int mcuY) {
        for (int mcuX = 0; mcuX < target.mcuColumns; ++mcuX) {
            const std::size_t index = static_cast<std::size_t>(mcuY) * target.mcuColumns + mcuX;
            transformMcu(image, mcuX, mcuY, transformed->coefficients.data() + index * coefficientsPerMcu);
        }
    });
    std::unique_ptr<JpegEncoderQualitySweep> sweep(new JpegEncoderQualitySweep);
    sweep->m_transformed = std::move(transformed);
    return sweep;
}

std::optional<std::vector<uint8_t>> JpegEncoderQualitySweep::encode(float quality) const
{
    std::optional<LimitedEncoding> encoding = encodeWithin(quality, SIZE_MAX);
    if (!encoding)
        return std::nullopt;
    return std::move(encoding->bytes);
}

std::optional<JpegEncoderQualitySweep::LimitedEncoding> JpegEncoderQualitySweep::encodeWithin(float quality,
                                                                                           std::size_t sizeLimit) const
{
    const Transformed& transformed = *m_transformed;
    const QuantisationTables tables = quantisationTables(lossyQualityPercent(quality));
    const std::size_t mcuCount = transformed.mcuCount();
    const int parts = static_cast<int>(std::min<std::size_t>(transformed.threadCount, mcuCount));
    auto partBegin = [&](int part) { return mcuCount * part / parts; };

    try {
        // First pass: how often each symbol occurs, for the optimal Huffman tables.
        std::vector<std::array<std::array<int64_t, 256>, slotCount>> partFrequencies(parts);
        std::vector<uint64_t> partExtraBits(parts);
        parallelFor(parts, parts, [&](int part) {
            auto& frequencies = partFrequencies[part];
            uint64_t extraBits = 0;
            forEachSymbolInMcus(transformed, partBegin(part), partBegin(part + 1), tables,
                                [&](int slot, int symbol, int, int bits) {
                                    ++frequencies[slot][symbol];
                                    extraBits += bits;
                                });
            partExtraBits[part] = extraBits;
        });
        std::array<HuffmanCode, slotCount> codes;
        uint64_t entropyBits = 0;
        for (uint64_t bits : partExtraBits)
            entropyBits += bits;
        for (int slot = 0; slot < slotCount; ++slot) {
            std::array<int64_t, 256> total{};
            for (const auto& frequencies : partFrequencies)
                for (int symbol = 0; symbol < 256; ++symbol)
                    total[symbol] += frequencies[slot][symbol];
            codes[slot] = optimalCode(total);
            for (int symbol = 0; symbol < 256; ++symbol)
                entropyBits += static_cast<uint64_t>(total[symbol]) * codes[slot].length[symbol];
        }

        std::vector<uint8_t> out;
        writeHeaders(out, transformed, tables, codes);
        const uint64_t sizeWithoutStuffing = out.size() + (entropyBits + 7) / 8 + 2;
        if (sizeWithoutStuffing > sizeLimit)
            return LimitedEncoding{true, {}};

        // Second pass: each part codes its MCUs on its own; the parts are joined bit-exactly afterwards.
        std::vector<BitSink> partBits(parts);
        parallelFor(parts, parts, [&](int part) {
            BitSink& sink = partBits[part];
            sink.bytes.reserve(1 << 16);
            forEachSymbolInMcus(transformed, partBegin(part), partBegin(part + 1), tables,
                                [&](int slot, int symbol, int extra, int extraBits) {
                                    const HuffmanCode& code = codes[slot];
                                    sink.put(code.code[symbol], code.length[symbol]);
                                    if (extraBits)
                                        sink.put(static_cast<uint32_t>(extra), extraBits);
                                });
        });

        out.reserve(sizeWithoutStuffing + sizeWithoutStuffing / 128 + 16);
        StuffedSink stuffed{out};
        for (const BitSink& sink : partBits)
            stuffed.append(sink);
        stuffed.padWithOnes();
        out.insert(out.end(), {0xFF, 0xD9});
        return LimitedEncoding{false, std::move(out)};
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

#include "Platform/Image/JpegEncoderQualitySweep.h"

#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/JpegCodedSizeBound.h"
#include "Platform/Image/JpegSymbolRecord.h"
#include "Platform/Image/LossyQuality.h"
#include "Platform/Image/ParallelWork.h"
#include "Platform/Image/JpegEncoderHeaders.h"
#include "Platform/Image/JpegEncoderHuffman.h"
#include "Platform/Image/JpegEncoderTransform.h"
#include "Platform/Image/WellFormedBitmap.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cmath>
#include <emmintrin.h>
#include <new>
#include <span>
#include <utility>

using namespace jpegencoder;

namespace {

// JPEG records sides up to 65535, but libjpeg, behind most readers (our own decoder among them), refuses any side
// over 65500: a file it cannot open would be no use.
constexpr int largestJpegSide = 65500;

// A block's quantised DC value, within the range baseline JPEG can code as a difference. The predictors a part of
// the picture starts from are computed by the same rule, so parts join into the stream one thread would write.
inline int quantisedDc(int16_t value, float reciprocal)
{
    return std::clamp(roundedToInt(value * reciprocal), -1024, 1023);
}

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

// The bits of a mask over the natural positions of a block, moved to the zigzag positions JPEG codes them in:
// `ofByte[row][byte]` for the eight positions of one row.
struct ZigzagMasks {
    std::array<std::array<uint64_t, 256>, 8> ofByte{};

    constexpr ZigzagMasks()
    {
        std::array<int, 64> zigzagOf{};
        for (int k = 0; k < 64; ++k)
            zigzagOf[zigzagToNatural[k]] = k;
        for (int row = 0; row < 8; ++row)
            for (int byte = 0; byte < 256; ++byte)
                for (int column = 0; column < 8; ++column)
                    if (byte >> column & 1)
                        ofByte[row][byte] |= uint64_t(1) << zigzagOf[row * 8 + column];
    }

    uint64_t inZigzagOrder(uint64_t natural) const
    {
        uint64_t zigzag = 0;
        for (int row = 0; row < 8; ++row)
            zigzag |= ofByte[row][(natural >> (row * 8)) & 0xFF];
        return zigzag;
    }
};
constexpr ZigzagMasks zigzagMasks;

} // namespace

struct JpegEncoderQualitySweep::Transformed {
    ChromaSampling sampling = ChromaSampling::quarter;
    McuLayout layout = layoutOf(ChromaSampling::quarter);
    int width = 0;
    int height = 0;
    int mcuColumns = 0;
    int mcuRows = 0;
    int threadCount = 1;
    // layout.coefficients() per MCU, MCUs row by row. Left uninitialised when allocated: the transform threads
    // write every value, and their first touch of each page spreads the kernel's page clearing over the cores.
    std::unique_ptr<int16_t[]> coefficients;
    // The largest magnitude among each block's 63 AC coefficients, layout.blocks() per MCU: a block whose largest
    // AC value quantises to zero needs no other look at its AC values.
    std::unique_ptr<int16_t[]> largestAc;
    std::vector<uint8_t> iccProfile;
    // Where no coefficients are stored, the picture they are transformed from, MCU by MCU, whenever needed.
    const Bitmap* image = nullptr;

    // The MCU's luma blocks, one after another, and its Cb and Cr blocks, one after the other.
    struct Mcu {
        const int16_t* luma;
        const int16_t* chroma;
        const int16_t* largestAc;
    };
    struct Scratch {
        alignas(16) int16_t coefficients[6 * coefficientsPerBlock];
        int16_t largestAc[6];
    };
    // The MCU's coefficients and its blocks' largest AC values: the stored ones, or transformed into `scratch`. A
    // full-chroma MCU takes its luma block from `stored`, when given, a picture transformed for 4:2:0 whose luma
    // blocks are the same, where it lies.
    Mcu mcuAt(std::size_t index, Scratch& scratch, const Transformed* stored = nullptr) const;

    std::size_t mcuCount() const { return static_cast<std::size_t>(mcuColumns) * mcuRows; }
};

JpegEncoderQualitySweep::~JpegEncoderQualitySweep() = default;

namespace {

// The DC values each component carries into the first MCU of a run: the last DC of that component before it.
struct DcPredictors {
    int luma = 0, cb = 0, cr = 0;
};

DcPredictors predictorsAfter(const JpegEncoderQualitySweep::Transformed::Mcu& previous, McuLayout layout,
                             const QuantisationTables& tables)
{
    return {quantisedDc(previous.luma[(layout.lumaBlocks - 1) * coefficientsPerBlock], tables.reciprocal[0][0]),
            quantisedDc(previous.chroma[0], tables.reciprocal[1][0]),
            quantisedDc(previous.chroma[coefficientsPerBlock], tables.reciprocal[1][0])};
}

// The counting and the writing passes work on lanes (see JpegLanes.h): each is inlined into an entry point for four
// lanes and one for eight.
#define ALWAYS_INLINE [[gnu::always_inline]] inline

// Walks one block's quantised coefficients as JPEG's symbols: the DC difference, then runs of zeros and values in
// zigzag order. The block is quantised whole first, in natural order, and only its non-zero positions are
// visited, since most are zero.
template <typename L, typename Visit>
ALWAYS_INLINE void forEachSymbol(const int16_t* block, int16_t largestAc, const QuantisationTables& tables,
                                 int table, int& dcPredictor, const Visit& visit)
{
    const std::array<float, 64>& reciprocal = tables.reciprocal[table];
    const int dcSlot = table == 0 ? luminanceDc : chrominanceDc;
    const int acSlot = table == 0 ? luminanceAc : chrominanceAc;
    // Below 0.49 no AC value can round away from zero, whatever the float rounding of the product: the block is
    // its DC difference and an end-of-block. Anything closer is decided by quantising the block.
    if (largestAc * tables.largestAcReciprocal[table] < 0.49f) {
        const int dc = quantisedDc(block[0], reciprocal[0]);
        const int difference = dc - dcPredictor;
        dcPredictor = dc;
        const int bits = magnitudeBits(difference);
        visit(dcSlot, bits, difference < 0 ? difference - 1 : difference, bits);
        visit(acSlot, 0x00, 0, 0);
        return;
    }
    alignas(16) int16_t quantised[64];
    quantiseBlock<L>(block, reciprocal.data(), quantised);
    uint64_t nonZero = zigzagMasks.inZigzagOrder(nonZeroPositions(quantised)) & ~uint64_t(1);

    const int dc = quantisedDc(block[0], reciprocal[0]);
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
        const int value = std::clamp<int>(quantised[zigzagToNatural[k]], -1023, 1023);
        bits = magnitudeBits(value);
        visit(acSlot, (run << 4) | bits, value < 0 ? value - 1 : value, bits);
    }
    if (previous != 63)
        visit(acSlot, 0x00, 0, 0);
}

// The DC values each component carries into the MCU at `index`.
DcPredictors predictorsAt(const JpegEncoderQualitySweep::Transformed& transformed,
                          const JpegEncoderQualitySweep::Transformed* stored, std::size_t index,
                          const QuantisationTables& tables)
{
    if (index == 0)
        return {};
    JpegEncoderQualitySweep::Transformed::Scratch scratch;
    return predictorsAfter(transformed.mcuAt(index - 1, scratch, stored), transformed.layout, tables);
}

template <typename L, typename Visit>
ALWAYS_INLINE void forEachSymbolInMcus(const JpegEncoderQualitySweep::Transformed& transformed,
                                       const JpegEncoderQualitySweep::Transformed* stored, std::size_t begin,
                                       std::size_t end, const QuantisationTables& tables, DcPredictors& dc,
                                       const Visit& visit)
{
    const int lumaBlocks = transformed.layout.lumaBlocks;
    JpegEncoderQualitySweep::Transformed::Scratch scratch;
    for (std::size_t index = begin; index < end; ++index) {
        const auto [luma, chroma, largestAc] = transformed.mcuAt(index, scratch, stored);
        for (int block = 0; block < lumaBlocks; ++block)
            forEachSymbol<L>(luma + block * coefficientsPerBlock, largestAc[block], tables, 0, dc.luma, visit);
        forEachSymbol<L>(chroma, largestAc[lumaBlocks], tables, 1, dc.cb, visit);
        forEachSymbol<L>(chroma + coefficientsPerBlock, largestAc[lumaBlocks + 1], tables, 1, dc.cr, visit);
    }
}

// The MCUs one thread codes, and what the counting pass learnt of them.
struct Part {
    std::size_t begin = 0;
    std::size_t end = 0;
    SymbolFrequencies frequencies{};
    uint64_t extraBits = 0;
    // The symbols of the MCUs from `begin` to `recordedEnd`; those after it are transformed again to be written.
    SymbolRecord record;
    std::size_t recordedEnd = 0;
};

// The counting pass checks the size bound after every so many blocks: often enough to stop soon after an
// encoding is known to be too large, seldom enough that checking costs little.
constexpr std::size_t blocksBetweenChecks = 4096;

// Counts the part's symbols, and records them while the record stays within `recordLimit` symbols, until the part
// is done or `bound` tells the encoding too large.
template <typename L>
ALWAYS_INLINE void countSymbols(const JpegEncoderQualitySweep::Transformed& transformed,
                                const JpegEncoderQualitySweep::Transformed* stored, const QuantisationTables& tables,
                                std::size_t recordLimit, CodedSizeBound& bound, Part& part)
{
    const std::size_t mcusBetweenChecks =
        std::max<std::size_t>(1, blocksBetweenChecks / static_cast<std::size_t>(transformed.layout.blocks()));
    DcPredictors dc = predictorsAt(transformed, stored, part.begin, tables);
    part.recordedEnd = part.begin;
    SymbolFrequencies counted{};
    for (std::size_t begin = part.begin; begin < part.end && !bound.exceeded(); begin += mcusBetweenChecks) {
        const std::size_t end = std::min(part.end, begin + mcusBetweenChecks);
        const std::size_t recordedBefore = part.record.size();
        bool recording = part.recordedEnd == begin && recordedBefore < recordLimit;
        uint64_t extraBits = 0;
        const auto count = [&](int slot, int symbol, int, int bits) {
            ++counted[slot][symbol];
            extraBits += bits;
        };
        if (recording) {
            forEachSymbolInMcus<L>(transformed, stored, begin, end, tables, dc,
                                   [&](int slot, int symbol, int extra, int bits) {
                                       count(slot, symbol, extra, bits);
                                       recording = recording && part.record.add(slot, symbol, extra, bits);
                                   });
        } else {
            forEachSymbolInMcus<L>(transformed, stored, begin, end, tables, dc, count);
        }
        if (recording)
            part.recordedEnd = end;
        else
            part.record.truncate(std::min(recordedBefore, part.record.size()));
        bound.add(counted, extraBits);
        for (int slot = 0; slot < slotCount; ++slot)
            for (int symbol = 0; symbol < 256; ++symbol)
                part.frequencies[slot][symbol] += std::exchange(counted[slot][symbol], 0);
        part.extraBits += extraBits;
    }
}

// Writes the part's recorded symbols, then those it could not record, into `target`.
template <typename L>
ALWAYS_INLINE void writeSymbols(const JpegEncoderQualitySweep::Transformed& transformed,
                                const JpegEncoderQualitySweep::Transformed* stored, const QuantisationTables& tables,
                                const std::array<HuffmanCode, slotCount>& codes, const Part& part, BitSink& target)
{
    // A local sink, whose state the compiler keeps in registers: stores through its byte pointer cannot touch it.
    BitSink sink = std::move(target);
    part.record.writeTo(sink, codes);
    DcPredictors dc = predictorsAt(transformed, stored, part.recordedEnd, tables);
    forEachSymbolInMcus<L>(transformed, stored, part.recordedEnd, part.end, tables, dc,
                           [&](int slot, int symbol, int extra, int extraBits) {
                               // At most 16 bits of code and 11 extra bits, put at once.
                               const HuffmanCode& code = codes[slot];
                               const uint32_t extraValue = static_cast<uint32_t>(extra) & ((1u << extraBits) - 1);
                               sink.put(code.code[symbol] << extraBits | extraValue, code.length[symbol] + extraBits);
                           });
    target = std::move(sink);
}

using Transformed = JpegEncoderQualitySweep::Transformed;

void countSymbolsOnFourLanes(const Transformed& transformed, const Transformed* stored,
                             const QuantisationTables& tables, std::size_t recordLimit, CodedSizeBound& bound, Part& part)
{
    countSymbols<Lanes<4>>(transformed, stored, tables, recordLimit, bound, part);
}
[[gnu::target("avx2")]] void countSymbolsOnEightLanes(const Transformed& transformed, const Transformed* stored,
                                                      const QuantisationTables& tables, std::size_t recordLimit,
                                                      CodedSizeBound& bound, Part& part)
{
    countSymbols<Lanes<8>>(transformed, stored, tables, recordLimit, bound, part);
}
void writeSymbolsOnFourLanes(const Transformed& transformed, const Transformed* stored,
                             const QuantisationTables& tables, const std::array<HuffmanCode, slotCount>& codes,
                             const Part& part, BitSink& target)
{
    writeSymbols<Lanes<4>>(transformed, stored, tables, codes, part, target);
}
[[gnu::target("avx2")]] void writeSymbolsOnEightLanes(const Transformed& transformed, const Transformed* stored,
                                                      const QuantisationTables& tables,
                                                      const std::array<HuffmanCode, slotCount>& codes,
                                                      const Part& part, BitSink& target)
{
    writeSymbols<Lanes<8>>(transformed, stored, tables, codes, part, target);
}

// The two passes on the widest lanes this processor has.
struct Passes {
    decltype(&countSymbolsOnFourLanes) count;
    decltype(&writeSymbolsOnFourLanes) write;
};
const Passes& widestPasses()
{
    static const Passes passes = hasEightLanes() ? Passes{countSymbolsOnEightLanes, writeSymbolsOnEightLanes}
                                                 : Passes{countSymbolsOnFourLanes, writeSymbolsOnFourLanes};
    return passes;
}

#undef ALWAYS_INLINE

// The image colour-converted and transformed for `sampling`; nothing when memory runs out. Full chroma would take
// twice the bitmap's size to keep, more than a size search may hold beside it, and only the highest qualities
// use it: it is transformed anew for each pass instead.
std::unique_ptr<JpegEncoderQualitySweep::Transformed> transform(const Bitmap& image, ChromaSampling sampling,
                                                                int threadCount)
{
    auto transformed = std::make_unique<JpegEncoderQualitySweep::Transformed>();
    transformed->sampling = sampling;
    transformed->layout = layoutOf(sampling);
    const McuLayout layout = transformed->layout;
    transformed->width = image.width;
    transformed->height = image.height;
    transformed->mcuColumns = (image.width + layout.side - 1) / layout.side;
    transformed->mcuRows = (image.height + layout.side - 1) / layout.side;
    transformed->threadCount = std::max(1, threadCount);
    const std::span<const uint8_t> icc = rgbIccProfile(image);
    transformed->iccProfile.assign(icc.begin(), icc.end());
    if (sampling == ChromaSampling::full) {
        transformed->image = &image;
        return transformed;
    }
    transformed->coefficients.reset(new (std::nothrow) int16_t[transformed->mcuCount() * layout.coefficients()]);
    transformed->largestAc.reset(new (std::nothrow) int16_t[transformed->mcuCount() * layout.blocks()]);
    if (!transformed->coefficients || !transformed->largestAc)
        return nullptr;
    const JpegEncoderQualitySweep::Transformed& target = *transformed;
    runInParallel(target.mcuRows, static_cast<unsigned>(target.threadCount), [&](int mcuY, unsigned) {
        for (int mcuX = 0; mcuX < target.mcuColumns; ++mcuX) {
            const std::size_t index = static_cast<std::size_t>(mcuY) * target.mcuColumns + mcuX;
            int16_t* coefficients = transformed->coefficients.get() + index * layout.coefficients();
            transformMcu(image, sampling, mcuX, mcuY, coefficients, transformed->largestAc.get() + index * layout.blocks());
        }
    });
    return transformed;
}

} // namespace

JpegEncoderQualitySweep::Transformed::Mcu JpegEncoderQualitySweep::Transformed::mcuAt(std::size_t index,
                                                                                        Scratch& scratch,
                                                                                        const Transformed* stored) const
{
    if (coefficients) {
        const int16_t* mcu = coefficients.get() + index * layout.coefficients();
        return {mcu, mcu + layout.lumaBlocks * coefficientsPerBlock, largestAc.get() + index * layout.blocks()};
    }
    const int mcuX = static_cast<int>(index % static_cast<std::size_t>(mcuColumns));
    const int mcuY = static_cast<int>(index / static_cast<std::size_t>(mcuColumns));
    transformMcu(*image, sampling, mcuX, mcuY, scratch.coefficients, scratch.largestAc, !stored);
    const int16_t* chroma = scratch.coefficients + coefficientsPerBlock;
    if (!stored)
        return {scratch.coefficients, chroma, scratch.largestAc};
    // The 8×8 luma block is one quadrant of a 16×16 MCU there. Going along a row of blocks reads two quadrants of
    // each stored MCU, far apart in memory: the next one is asked for ahead, while this one is transformed.
    const std::size_t storedIndex = static_cast<std::size_t>(mcuY / 2) * stored->mcuColumns + mcuX / 2;
    const int quadrant = (mcuY % 2) * 2 + mcuX % 2;
    const std::size_t storedMcuSize = static_cast<std::size_t>(stored->layout.coefficients());
    const int16_t* luma = stored->coefficients.get() + storedIndex * storedMcuSize + quadrant * coefficientsPerBlock;
    if (mcuX % 2 == 0 && mcuX + 2 < mcuColumns) {
        __builtin_prefetch(luma + storedMcuSize);
        __builtin_prefetch(luma + storedMcuSize + coefficientsPerBlock);
    }
    scratch.largestAc[0] = stored->largestAc[storedIndex * stored->layout.blocks() + quadrant];
    return {luma, chroma, scratch.largestAc};
}

std::unique_ptr<JpegEncoderQualitySweep> JpegEncoderQualitySweep::prepare(const Bitmap& image, int threadCount)
{
    if (!isWellFormedBitmap(image) || image.width > largestJpegSide || image.height > largestJpegSide)
        return nullptr;
    if (rgbIccProfile(image).size() > largestIccProfile)
        return nullptr;
    std::unique_ptr<JpegEncoderQualitySweep> sweep(new JpegEncoderQualitySweep);
    sweep->m_image = &image;
    sweep->m_threadCount = std::max(1, threadCount);
    return sweep;
}

const JpegEncoderQualitySweep::Transformed* JpegEncoderQualitySweep::transformed(ChromaSampling sampling) const
{
    LazyTransform& lazy = m_transforms[static_cast<std::size_t>(sampling)];
    std::call_once(lazy.once, [&] {
        lazy.transformed = transform(*m_image, sampling, m_threadCount);
        if (sampling == ChromaSampling::quarter)
            m_stored.store(lazy.transformed.get(), std::memory_order_release);
    });
    return lazy.transformed.get();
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
    const int percent = lossyQualityPercent(quality);
    const Transformed* prepared = transformed(chromaSamplingFor(percent));
    if (!prepared)
        return std::nullopt;
    const Transformed& transformed = *prepared;
    // Full chroma is transformed anew, all but its luma when the picture has been transformed for 4:2:0.
    const Transformed* stored = prepared->coefficients ? nullptr : m_stored.load(std::memory_order_acquire);
    const QuantisationTables tables = quantisationTables(percent);
    const Passes& passes = widestPasses();
    const std::size_t mcuCount = transformed.mcuCount();
    // More parts than threads, each taken by whichever thread is free: parts of a picture differ in detail, and so
    // in how long they take, and a pass lasts as long as its slowest thread.
    constexpr std::size_t partsPerThread = 4;
    const auto threads = static_cast<unsigned>(transformed.threadCount);
    const int partCount = static_cast<int>(std::min<std::size_t>(threads * partsPerThread, mcuCount));

    try {
        // First pass: how often each symbol occurs, for the optimal Huffman tables. It stops as soon as the file is
        // certain to exceed the limit. Where the coefficients are not stored, the symbols themselves are recorded
        // too, up to half the bitmap's size, so that writing them needs no second transform; stored coefficients
        // are quantised again about as fast as a record is read.
        std::vector<Part> parts(partCount);
        for (int part = 0; part < partCount; ++part) {
            parts[part].begin = mcuCount * part / partCount;
            parts[part].end = mcuCount * (part + 1) / partCount;
        }
        const std::size_t recordLimit =
            transformed.coefficients
                ? 0
                : std::max<std::size_t>(std::size_t(1) << 14, m_image->pixels.size() / 2 / sizeof(uint32_t) / partCount);
        CodedSizeBound bound(sizeLimit);
        runInParallel(partCount, threads, [&](int part, unsigned) {
            passes.count(transformed, stored, tables, recordLimit, bound, parts[part]);
        });
        if (bound.exceeded())
            return LimitedEncoding{true, {}};
        std::array<HuffmanCode, slotCount> codes;
        for (int slot = 0; slot < slotCount; ++slot) {
            std::array<int64_t, 256> total{};
            for (const Part& part : parts)
                for (int symbol = 0; symbol < 256; ++symbol)
                    total[symbol] += part.frequencies[slot][symbol];
            codes[slot] = optimalCode(total);
        }
        // Each part's coded length is known exactly now; its buffer is taken here, where running out of memory
        // can be caught, so the coding threads below never allocate.
        uint64_t entropyBits = 0;
        std::vector<BitSink> partBits(partCount);
        for (int part = 0; part < partCount; ++part) {
            uint64_t bits = parts[part].extraBits;
            for (int slot = 0; slot < slotCount; ++slot)
                for (int symbol = 0; symbol < 256; ++symbol)
                    bits += static_cast<uint64_t>(parts[part].frequencies[slot][symbol]) * codes[slot].length[symbol];
            entropyBits += bits;
            partBits[part].prepare(bits);
        }

        std::vector<uint8_t> out;
        writeJpegHeaders(out, transformed.width, transformed.height, transformed.sampling, transformed.iccProfile, tables,
                         codes);
        const uint64_t sizeWithoutStuffing = out.size() + (entropyBits + 7) / 8 + 2;
        if (sizeWithoutStuffing > sizeLimit)
            return LimitedEncoding{true, {}};

        // Second pass: each part writes its recorded symbols, then those it could not record, on its own; the
        // parts are joined bit-exactly afterwards.
        runInParallel(partCount, threads, [&](int index, unsigned) {
            passes.write(transformed, stored, tables, codes, parts[index], partBits[index]);
        });

        StuffedSink stuffed(out, entropyBits);
        for (const BitSink& sink : partBits)
            stuffed.append(sink);
        stuffed.finish();
        out.insert(out.end(), {0xFF, 0xD9});
        return LimitedEncoding{false, std::move(out)};
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

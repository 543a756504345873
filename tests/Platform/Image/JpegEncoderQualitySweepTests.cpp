#include "Platform/Image/JpegEncoderQualitySweep.h"

#include "Platform/Image/ImageEncoder.h"
#include "Platform/Image/JpegCodedSizeBound.h"
#include "Platform/Image/JpegEncoderHuffman.h"
#include "Platform/Image/JpegEncoderTransform.h"
#include "Platform/Image/JpegLanes.h"

#include "ImageToolHelpers.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <cstdlib>

using namespace imagetest;

namespace {

std::vector<uint8_t> sweepEncode(const Bitmap& image, float quality, int threads = 4)
{
    auto sweep = JpegEncoderQualitySweep::prepare(image, threads);
    EXPECT_TRUE(sweep) << "prepare refused " << image.width << "x" << image.height;
    if (!sweep)
        return {};
    auto bytes = sweep->encode(quality);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<uint8_t>{});
}

// Mean absolute difference of the RGB channels between a bitmap and a decoded RGBA image.
double meanDifference(const Bitmap& image, const DecodedImage& decoded)
{
    double total = 0;
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c)
            total += std::abs(int(image.pixels[i * image.channels() + c]) - int(decoded.rgba[i * 4 + c]));
    return total / (pixels * 3.0);
}

} // namespace

TEST(JpegEncoderQualitySweep, WritesJpegFilesThatIndependentDecodersReadAtEverySize)
{
    TemporaryDirectory folder;
    const std::pair<int, int> sizes[] = {{1, 1}, {8, 8}, {17, 9}, {16, 16}, {33, 31}, {64, 48}, {5, 70}};
    for (const auto& [width, height] : sizes) {
        const Bitmap image = photoLikeBitmap(width, height, PixelLayout::rgb8);
        const auto path = folder / ("sweep-" + std::to_string(width) + "x" + std::to_string(height) + ".jpg");
        writeBytes(path, sweepEncode(image, 0.9f));
        auto decoded = decodeWithPil(path);
        ASSERT_TRUE(decoded) << path;
        EXPECT_EQ(decoded->format, "JPEG");
        EXPECT_EQ(decoded->width, width);
        EXPECT_EQ(decoded->height, height);
        EXPECT_EQ(decoded->mode, "RGB");
        EXPECT_LT(meanDifference(image, *decoded), 6.0) << width << "x" << height;
        // libjpeg's own decoder, with every warning (a corrupt stream, a premature end) made an error.
        EXPECT_EQ(runCommand("djpeg -strict " + shellQuoted(path) + " >/dev/null").exitCode, 0) << path;
    }
}

TEST(JpegEncoderQualitySweep, MatchesTheOneShotEncodersTablesAndSizesClosely)
{
    TemporaryDirectory folder;
    const Bitmap image = photoLikeBitmap(256, 192, PixelLayout::rgb8);
    auto sweep = JpegEncoderQualitySweep::prepare(image, 2);
    ASSERT_TRUE(sweep);
    for (float quality : {0.1f, 0.3f, 0.6f, 0.9f, 1.0f}) {
        const auto ours = sweep->encode(quality);
        const auto reference = encodeImage(image, UniformType::jpeg, quality);
        ASSERT_TRUE(ours && reference);
        writeBytes(folder / "ours.jpg", *ours);
        writeBytes(folder / "reference.jpg", *reference);
        const CommandResult tables = runPython(
            "import sys\nfrom PIL import Image\n"
            "a = Image.open(sys.argv[1]).quantization; b = Image.open(sys.argv[2]).quantization\n"
            "print(all(sorted(a[i]) == sorted(b[i]) for i in b) and len(a) == len(b))\n",
            shellQuoted(folder / "ours.jpg") + " " + shellQuoted(folder / "reference.jpg"));
        EXPECT_EQ(tables.output, "True\n") << quality;
        // The transforms differ in rounding only (floating point here, libjpeg's integer one there), which shows
        // most at quality 1.0, where every quantisation step is 1.
        EXPECT_NEAR(double(ours->size()), double(reference->size()), reference->size() * 0.06) << quality;
    }
}

TEST(JpegEncoderQualitySweep, ProducesTheSameBytesWhateverTheNumberOfThreads)
{
    const Bitmap image = photoLikeBitmap(120, 300, PixelLayout::rgb8);
    // 0.95 keeps full chroma, whose coefficients are transformed anew where each thread's part begins.
    for (float quality : {0.7f, 0.95f}) {
        const std::vector<uint8_t> single = sweepEncode(image, quality, 1);
        for (int threads : {2, 3, 8, 64})
            EXPECT_EQ(sweepEncode(image, quality, threads), single) << threads << " threads at " << quality;
    }
}

TEST(JpegEncoderQualitySweep, GrowsWithQuality)
{
    const Bitmap image = photoLikeBitmap(96, 96, PixelLayout::rgb8);
    auto sweep = JpegEncoderQualitySweep::prepare(image, 2);
    ASSERT_TRUE(sweep);
    EXPECT_LT(sweep->encode(0.2f)->size(), sweep->encode(0.5f)->size());
    EXPECT_LT(sweep->encode(0.5f)->size(), sweep->encode(0.95f)->size());
}

TEST(JpegEncoderQualitySweep, ShowsTransparentPixelsAsOnWhitePaper)
{
    TemporaryDirectory folder;
    const Bitmap clear = flatBitmap(24, 24, PixelLayout::rgba8, {10, 20, 30, 0});
    writeBytes(folder / "clear.jpg", sweepEncode(clear, 0.95f));
    auto decoded = decodeWithPil(folder / "clear.jpg");
    ASSERT_TRUE(decoded);
    for (std::size_t i = 0; i < decoded->rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            ASSERT_GE(decoded->rgba[i + c], 250) << "pixel " << i / 4;
}

TEST(JpegEncoderQualitySweep, WritesTheColourProfileBack)
{
    TemporaryDirectory folder;
    Bitmap image = photoLikeBitmap(32, 32, PixelLayout::rgb8);
    image.iccProfile = srgbIccProfile(folder.path());
    ASSERT_FALSE(image.iccProfile.empty());
    writeBytes(folder / "profiled.jpg", sweepEncode(image, 0.8f));
    EXPECT_EQ(iccProfileReadByImageMagick(folder / "profiled.jpg"), image.iccProfile);
}

TEST(JpegEncoderQualitySweep, RefusesMalformedAndOversizedBitmaps)
{
    Bitmap shortBuffer = photoLikeBitmap(10, 10, PixelLayout::rgb8);
    shortBuffer.pixels.pop_back();
    EXPECT_FALSE(JpegEncoderQualitySweep::prepare(shortBuffer, 1));
    EXPECT_FALSE(JpegEncoderQualitySweep::prepare(Bitmap{}, 1));
}

TEST(JpegEncoderQualitySweep, WritesNoSideLongerThanLibjpegReads)
{
    EXPECT_FALSE(JpegEncoderQualitySweep::prepare(flatBitmap(65501, 1, PixelLayout::rgb8, {0, 0, 0}), 1));
    EXPECT_FALSE(JpegEncoderQualitySweep::prepare(flatBitmap(1, 65501, PixelLayout::rgb8, {0, 0, 0}), 1));
    TemporaryDirectory folder;
    writeBytes(folder / "widest.jpg", sweepEncode(flatBitmap(65500, 1, PixelLayout::rgb8, {10, 20, 30}), 0.8f));
    EXPECT_EQ(runCommand("djpeg -strict " + shellQuoted(folder / "widest.jpg") + " >/dev/null").exitCode, 0);
}

namespace {

// Every byte random: coefficients of every magnitude, up to the largest a block can have.
Bitmap noiseBitmap(int width, int height, PixelLayout layout)
{
    Bitmap image = flatBitmap(width, height, layout, layout == PixelLayout::rgba8 ? std::vector<uint8_t>{0, 0, 0, 0}
                                                                                  : std::vector<uint8_t>{0, 0, 0});
    uint32_t noise = 2463534242u;
    for (uint8_t& byte : image.pixels) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        byte = static_cast<uint8_t>(noise >> 24);
    }
    return image;
}

} // namespace

TEST(JpegEncoderQualitySweep, StopsEarlyOnlyWhenTheFileIsCertainToExceedTheLimit)
{
    // The noise is large enough for the size to be checked several times while one thread counts its symbols.
    const Bitmap images[] = {photoLikeBitmap(64, 64, PixelLayout::rgb8), noiseBitmap(400, 300, PixelLayout::rgb8)};
    for (const Bitmap& image : images) {
        for (int threads : {1, 3}) {
            auto sweep = JpegEncoderQualitySweep::prepare(image, threads);
            ASSERT_TRUE(sweep);
            for (float quality : {0.5f, 0.95f}) {
                SCOPED_TRACE(testing::Message() << image.width << "x" << image.height << " at " << quality << ", "
                                                << threads << " threads");
                const std::vector<uint8_t> whole = *sweep->encode(quality);

                auto exact = sweep->encodeWithin(quality, whole.size());
                ASSERT_TRUE(exact);
                EXPECT_FALSE(exact->overLimit);
                EXPECT_EQ(exact->bytes, whole);

                for (std::size_t limit : {whole.size() * 9 / 10, whole.size() / 2, std::size_t(100)}) {
                    auto over = sweep->encodeWithin(quality, limit);
                    ASSERT_TRUE(over);
                    EXPECT_TRUE(over->overLimit) << limit;
                    EXPECT_TRUE(over->bytes.empty()) << limit;
                }
            }
        }
    }
}

namespace {

uint64_t fnv1a(const std::vector<uint8_t>& bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

} // namespace

// The files are pinned to the bytes this encoder has always written, so that work on its speed cannot change a
// single one: smooth and noisy pictures, partial blocks at the edges, alpha, both chroma samplings.
TEST(JpegEncoderQualitySweep, KeepsWritingTheSameBytes)
{
    struct Case {
        const char* name;
        Bitmap image;
        std::vector<uint64_t> digests; // by quality below
    };
    const float qualities[] = {0.05f, 0.5f, 0.85f, 0.9f, 0.97f, 1.0f};
    Case cases[] = {
        {"photo 37x29", photoLikeBitmap(37, 29, PixelLayout::rgb8),
         {0x8cc6d10e419530acull, 0xf2f92f3a7ca12231ull, 0x7d78f9bf31abaf84ull, 0x29f8f1a1803f2085ull,
          0x9a12b2ccaf4acb18ull, 0x23665dcd7cfaab08ull}},
        {"photo 96x64", photoLikeBitmap(96, 64, PixelLayout::rgb8),
         {0x2d1c92e6859fae57ull, 0xd2bb23fd3d61342eull, 0xf8296090ad89d64dull, 0x8f03c424cc6f9ca9ull,
          0x1fef3ae25a2c214bull, 0x16b311cd45d4aa4bull}},
        {"photo with alpha 33x17", photoLikeBitmap(33, 17, PixelLayout::rgba8),
         {0x6b49116e29cc76a5ull, 0xa0af8ae9433d9c7eull, 0x8a0dbdbd848c27b1ull, 0x541342afa4877987ull,
          0x29d207ac262fec14ull, 0x67238480bf731cb4ull}},
        {"noise 41x23", noiseBitmap(41, 23, PixelLayout::rgb8),
         {0x27906951331106afull, 0x94f5c64619f25eddull, 0xdb43fab95911a7fcull, 0xc66a2f70c30b783full,
          0xf141851122a50f25ull, 0x14cd1271178f679aull}},
        {"noise with alpha 24x24", noiseBitmap(24, 24, PixelLayout::rgba8),
         {0xa534e0f958e8a7b3ull, 0x744eb886248b8f8aull, 0xb4db6bbc01b451cbull, 0x15561da14f059f0cull,
          0xb21b02e8a9e33b5cull, 0x13753a3023d232acull}},
        // More symbols at full chroma than one thread keeps between its two passes.
        {"noise 400x300", noiseBitmap(400, 300, PixelLayout::rgb8),
         {0x281eac75f1fa34eaull, 0x28277e91b481d4f3ull, 0x6803526cc27e192dull, 0xfb498c359deb0a0eull,
          0xdb3b3b2f1a0f18f0ull, 0x9138a2fdaf4ca388ull}},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 5}) {
            // One sweep through every quality, as a search goes, and a new sweep for each quality alone.
            auto sweep = JpegEncoderQualitySweep::prepare(c.image, threads);
            ASSERT_TRUE(sweep);
            for (std::size_t i = 0; i < std::size(qualities); ++i) {
                const auto bytes = sweep->encode(qualities[i]);
                ASSERT_TRUE(bytes);
                EXPECT_EQ(fnv1a(*bytes), c.digests[i]) << c.name << " at " << qualities[i] << ", " << threads
                                                       << " threads";
                const auto alone = JpegEncoderQualitySweep::prepare(c.image, threads)->encode(qualities[i]);
                ASSERT_TRUE(alone);
                EXPECT_EQ(fnv1a(*alone), c.digests[i]) << c.name << " alone at " << qualities[i] << ", " << threads
                                                       << " threads";
            }
        }
    }
}

// The transform is built for four lanes and, where the processor has AVX2, for eight: every MCU of every kind of
// picture must come out the same on both, to the last coefficient.
TEST(JpegEncoderTransform, GivesTheSameCoefficientsOnFourAndEightLanes)
{
    if (!jpegencoder::hasEightLanes())
        GTEST_SKIP() << "this processor has no AVX2";
    const struct {
        const char* name;
        Bitmap image;
    } pictures[] = {{"photo 37x29", photoLikeBitmap(37, 29, PixelLayout::rgb8)},
                    {"noise 41x23", noiseBitmap(41, 23, PixelLayout::rgb8)},
                    {"noise with alpha 24x24", noiseBitmap(24, 24, PixelLayout::rgba8)},
                    {"photo with alpha 33x17", photoLikeBitmap(33, 17, PixelLayout::rgba8)}};
    for (const auto& picture : pictures) {
        for (ChromaSampling sampling : {ChromaSampling::quarter, ChromaSampling::full}) {
            const jpegencoder::McuLayout layout = jpegencoder::layoutOf(sampling);
            for (bool withLuma : {true, false}) {
                for (int mcuY = 0; mcuY * layout.side < picture.image.height; ++mcuY) {
                    for (int mcuX = 0; mcuX * layout.side < picture.image.width; ++mcuX) {
                        std::array<std::array<int16_t, 6 * 64>, 2> coefficients{};
                        std::array<std::array<int16_t, 6>, 2> largestAc{};
                        for (int lanes : {4, 8})
                            jpegencoder::transformMcuOnLanes(lanes, picture.image, sampling, mcuX, mcuY,
                                                             coefficients[lanes / 8].data(),
                                                             largestAc[lanes / 8].data(), withLuma);
                        ASSERT_EQ(coefficients[0], coefficients[1])
                            << picture.name << ", MCU " << mcuX << "," << mcuY << ", luma " << withLuma;
                        ASSERT_EQ(largestAc[0], largestAc[1])
                            << picture.name << ", MCU " << mcuX << "," << mcuY << ", luma " << withLuma;
                    }
                }
            }
        }
    }
}

// The quantiser too: every quality's tables on blocks across the whole range of coefficients, their extremes and
// the values that fall half-way between two steps included.
TEST(JpegEncoderTransform, QuantisesTheSameOnFourAndEightLanes)
{
    if (!jpegencoder::hasEightLanes())
        GTEST_SKIP() << "this processor has no AVX2";
    std::mt19937 random(7);
    std::uniform_int_distribution<int> coefficient(-16384, 16384);
    for (int percent = 1; percent <= 100; ++percent) {
        const jpegencoder::QuantisationTables tables = jpegencoder::quantisationTables(percent);
        for (int table = 0; table < 2; ++table) {
            for (int trial = 0; trial < 20; ++trial) {
                alignas(16) int16_t block[64];
                for (int i = 0; i < 64; ++i) {
                    const int step = tables.natural[table][i] * 16;
                    // Exactly half a step, either sign, in a third of the blocks.
                    block[i] = static_cast<int16_t>(trial % 3 == 0 ? (i % 2 ? step / 2 : -step / 2)
                                                                    : coefficient(random));
                }
                block[0] = trial == 1 ? 16384 : trial == 2 ? -16384 : block[0];
                std::array<std::array<int16_t, 64>, 2> quantised{};
                for (int lanes : {4, 8})
                    jpegencoder::quantiseBlockOnLanes(lanes, block, tables.reciprocal[table].data(),
                                                      quantised[lanes / 8].data());
                ASSERT_EQ(quantised[0], quantised[1]) << "quality " << percent << ", table " << table;
            }
        }
    }
}

// The entropy-coded segment is given room for the usual stuffing only: data that is all 0xFF bytes, or that is not
// byte-aligned where the parts join, must still come out with every 0xFF byte followed by 0x00.
TEST(JpegStuffedSink, StuffsEveryFfByteHoweverManyThereAre)
{
    for (const int leadingBits : {0, 3}) {
        // Parts of 8 KB of one bits, then a few bits, the first after `leadingBits` zero bits.
        std::vector<jpegencoder::BitSink> parts(3);
        std::vector<bool> bits(leadingBits, false);
        for (jpegencoder::BitSink& part : parts) {
            const std::size_t count = 8 * 8192 + 5;
            part.prepare(count + leadingBits);
            if (&part == &parts.front())
                part.put(0, leadingBits);
            for (std::size_t bit = 0; bit < count; ++bit)
                part.put(1, 1);
            bits.insert(bits.end(), count, true);
        }
        std::vector<uint8_t> out = {0xAB};
        jpegencoder::StuffedSink stuffed(out, bits.size());
        for (const jpegencoder::BitSink& part : parts)
            stuffed.append(part);
        stuffed.finish();

        std::vector<uint8_t> expected = {0xAB};
        while (bits.size() % 8)
            bits.push_back(true); // padded with ones
        for (std::size_t byte = 0; byte < bits.size() / 8; ++byte) {
            uint8_t value = 0;
            for (int bit = 0; bit < 8; ++bit)
                value = static_cast<uint8_t>(value << 1 | bits[byte * 8 + bit]);
            expected.push_back(value);
            if (value == 0xFF)
                expected.push_back(0);
        }
        EXPECT_EQ(out, expected) << leadingBits << " leading zero bits";
    }
}

TEST(JpegCodedSizeBound, TellsTheLimitExceededOnceTheCountedSymbolsEntropyAndExtraBitsExceedIt)
{
    // Sixteen symbols a thousand times each: four bits apiece at best, 8000 bytes, and 1000 bytes of extra bits.
    jpegencoder::SymbolFrequencies half{};
    for (int symbol = 0; symbol < 16; ++symbol)
        half[jpegencoder::luminanceAc][symbol] = 500;
    for (std::size_t limit : {8900, 9100}) {
        jpegencoder::CodedSizeBound bound(limit);
        bound.add(half, 4000);
        EXPECT_FALSE(bound.exceeded()) << limit;
        bound.add(half, 4000);
        EXPECT_EQ(bound.exceeded(), limit < 9000) << limit;
    }
}

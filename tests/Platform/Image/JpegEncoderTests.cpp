/*
 * Tests JPEG encoding from outside: pictures made in memory go through the one-shot `encodeImage`,
 * and in several tests through a prepared `JpegEncoderQualitySweep` as well, so that both encoders
 * meet the same expectations. Where file contents matter, the bytes are written to a temporary
 * folder and read back by PIL, djpeg or ImageMagick, whose reports are compared with values
 * computed here. Other tests need no tool and compare sizes or whole byte vectors between
 * qualities. The tests share helpers but no state, so they can run in any order.
 */
#include "Platform/Image/ImageEncoder.h"
#include "Platform/Image/JpegEncoderQualitySweep.h"

#include "ImageToolHelpers.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace imagetest;

namespace {

// libjpeg's standard tables at quality 50; other qualities scale them.
constexpr int luminanceBase[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                   14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                   18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                   49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int chrominanceBase[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The table a baseline encoder writes at `percent`, sorted so that the order of entries in the file (zigzag or
// natural) does not matter.
std::vector<int> expectedTable(const int (&base)[64], int percent)
{
    // The division is integral and needs `percent` to be at least 1. At 30 the scale is 5000 / 30
    // = 166, at 95 it is 200 - 190 = 10, and at 100 it is 0.
    const int scale = percent < 50 ? 5000 / percent : 200 - 2 * percent;
    std::vector<int> table;
    for (int value : base) {
        // Adding 50 rounds to the nearest step: base 16 at scale 166 gives 2706 / 100 = 27. The
        // clamp matters at both ends: at percent 100 every product is 0 and becomes 1, while at
        // percent 1 a base of 16 would give 800 and becomes 255, the largest step a baseline
        // table's single byte holds.
        table.push_back(std::clamp((value * scale + 50) / 100, 1, 255));
    }
    std::sort(table.begin(), table.end());
    return table;
}

// The luminance and chrominance quantisation tables as PIL reads them from the file, each sorted.
std::vector<std::vector<int>> quantisationTablesOf(const std::filesystem::path& path)
{
    // The script prints one line per table in ascending table number, so the position in the
    // returned vector is the table's number in the file.
    const CommandResult result = runPython("import sys\nfrom PIL import Image\nq = Image.open(sys.argv[1]).quantization\n"
                                           "for i in sorted(q): print(' '.join(str(v) for v in sorted(q[i])))\n",
                                           shellQuoted(path));
    std::vector<std::vector<int>> tables;
    // A failed script that prints nothing leaves the result empty, so callers must check the
    // number of tables before indexing.
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        tables.emplace_back(std::istream_iterator<int>(values), std::istream_iterator<int>());
    }
    return tables;
}

struct QualityCase {
    float quality;
    int expectedPercent;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// its messages, for example "0.3 -> 30", so it has to stay in the namespace of `QualityCase`.
void PrintTo(const QualityCase& qualityCase, std::ostream* out)
{
    *out << qualityCase.quality << " -> " << qualityCase.expectedPercent;
}

class JpegQuality : public testing::TestWithParam<QualityCase> {
protected:
    // GoogleTest builds a new fixture for every parameter, so each case writes its q.jpg into its
    // own folder.
    TemporaryDirectory m_folder;
};

TEST_P(JpegQuality, ShowsInTheQuantisationTablesAsTheRoundedPercentage)
{
    const auto encoded = encodeImage(photoLikeBitmap(32, 32, PixelLayout::rgb8), UniformType::jpeg, GetParam().quality);
    ASSERT_TRUE(encoded.has_value());
    writeBytes(m_folder / "q.jpg", *encoded);
    const auto tables = quantisationTablesOf(m_folder / "q.jpg");
    // Has to be fatal, because the next two lines index both tables.
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0], expectedTable(luminanceBase, GetParam().expectedPercent));
    EXPECT_EQ(tables[1], expectedTable(chrominanceBase, GetParam().expectedPercent));
}

// 0.944, 0.555 and 0.0574 tell rounding from truncation: 5.74 must become 6, not 5. Zero, negative
// and NaN qualities all land on 1, which also keeps the divisor in `expectedTable` from being
// zero, and anything above 1.0 lands on 100.
INSTANTIATE_TEST_SUITE_P(Table, JpegQuality,
                         testing::Values(QualityCase{0.95f, 95}, QualityCase{0.944f, 94}, QualityCase{0.555f, 56},
                                         QualityCase{0.5f, 50}, QualityCase{0.3f, 30}, QualityCase{0.0574f, 6},
                                         QualityCase{0.0f, 1}, QualityCase{1.0f, 100},
                                         QualityCase{std::numeric_limits<float>::quiet_NaN(), 1},
                                         QualityCase{-0.5f, 1}, QualityCase{1.5f, 100}));

TEST(JpegEncoding, TreatsOutOfRangeQualitiesAsTheNearestEndOfTheRange)
{
    const Bitmap image = photoLikeBitmap(40, 24, PixelLayout::rgb8);
    const auto lowest = encodeImage(image, UniformType::jpeg, 0.0f);
    const auto highest = encodeImage(image, UniformType::jpeg, 1.0f);
    ASSERT_TRUE(lowest && highest);
    EXPECT_LT(lowest->size(), highest->size());
    // NaN needs a case of its own because every ordered comparison with it is false, so a plain
    // clamp would let it through. Whole files are compared, not just sizes.
    for (const float below : {-0.01f, -1.0f, -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::lowest()}) {
        EXPECT_EQ(encodeImage(image, UniformType::jpeg, below), lowest) << below;
    }
    for (const float above : {1.01f, 7.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()}) {
        EXPECT_EQ(encodeImage(image, UniformType::jpeg, above), highest) << above;
    }
}

// cjpeg with the same settings is the reference: with -optimize it computes Huffman tables for the image, as we
// must, and without it uses the standard tables, which cost noticeably more bytes.
TEST(JpegEncoding, IsAsSmallAsCjpegWithOptimisedHuffmanTables)
{
    TemporaryDirectory folder;
    const Bitmap image = photoLikeBitmap(256, 192, PixelLayout::rgb8);
    std::vector<uint8_t> ppm;
    // A binary PPM is this text header followed directly by packed RGB bytes. The dimensions are
    // spelled out here and must be changed together with the bitmap's.
    const std::string header = "P6\n256 192\n255\n";
    ppm.insert(ppm.end(), header.begin(), header.end());
    ppm.insert(ppm.end(), image.pixels.begin(), image.pixels.end());
    writeBytes(folder / "image.ppm", ppm);
    // The 2x2 sampling matches what our encoder uses at quality 0.75; with another one the sizes
    // could not be compared.
    const std::string cjpeg = "cjpeg -quality 75 -sample 2x2 -baseline -dct int ";
    ASSERT_EQ(runCommand(cjpeg + "-optimize -outfile " + shellQuoted(folder / "optimised.jpg") + " "
                         + shellQuoted(folder / "image.ppm"))
                  .exitCode,
              0);
    ASSERT_EQ(runCommand(cjpeg + "-outfile " + shellQuoted(folder / "standard.jpg") + " " + shellQuoted(folder / "image.ppm"))
                  .exitCode,
              0);
    const auto ours = encodeImage(image, UniformType::jpeg, 0.75f);
    ASSERT_TRUE(ours.has_value());
    const auto optimisedSize = static_cast<double>(std::filesystem::file_size(folder / "optimised.jpg"));
    const auto standardSize = static_cast<double>(std::filesystem::file_size(folder / "standard.jpg"));
    // Within 0.2 percent of the optimised file, and below at least 3 percent under the standard
    // one, so falling back to the standard Huffman tables would show.
    EXPECT_NEAR(static_cast<double>(ours->size()), optimisedSize, optimisedSize * 0.002);
    EXPECT_LT(static_cast<double>(ours->size()), standardSize * 0.97);
}

// Chroma keeps its full resolution from quality 0.9 on and is quartered (4:2:0) below, in both encoders.
TEST(JpegEncoding, IsBaselineWithQuarteredChromaBelowQuality90AndFullChromaFromIt)
{
    TemporaryDirectory folder;
    // Neither side is a multiple of 8 or 16, so both samplings have to fill partial blocks at the
    // right and bottom edges.
    const Bitmap image = photoLikeBitmap(35, 21, PixelLayout::rgb8);
    const auto sweep = JpegEncoderQualitySweep::prepare(image, 2);
    ASSERT_TRUE(sweep);
    for (const float quality : {0.0f, 0.2f, 0.89f, 0.9f, 0.95f, 1.0f}) {
        const bool fullChroma = quality >= 0.9f;
        for (const auto& encoded : {encodeImage(image, UniformType::jpeg, quality), sweep->encode(quality)}) {
            ASSERT_TRUE(encoded.has_value());
            writeBytes(folder / "image.jpg", *encoded);
            // djpeg reports the markers on stderr, hence the redirection; the decoded picture
            // itself is discarded.
            const CommandResult verbose =
                runCommand("djpeg -verbose -strict -outfile /dev/null " + shellQuoted(folder / "image.jpg") + " 2>&1");
            ASSERT_EQ(verbose.exitCode, 0) << verbose.output;
            // 0xc0 is the marker of a baseline frame; a progressive file would have 0xc2.
            EXPECT_NE(verbose.output.find("Start Of Frame 0xc0"), std::string::npos) << verbose.output;
            const CommandResult sampling = runCommand(imageMagickIdentify + " -format '%[jpeg:sampling-factor]' "
                                                      + shellQuoted(folder / "image.jpg"));
            // 2x2 for luma against 1x1 for chroma means one chroma sample for every four pixels.
            EXPECT_EQ(sampling.output, fullChroma ? "1x1,1x1,1x1" : "2x2,1x1,1x1") << quality;
        }
    }
}

// Thin red lines on white, like red text: quartered chroma smears them pink.
Bitmap redLinesOnWhite()
{
    // The lines are one pixel high and five rows apart, so any 2x2 chroma cell that touches one
    // also covers a white row. Every thirteenth column stays white, which adds vertical edges.
    Bitmap image = flatBitmap(96, 64, PixelLayout::rgb8, {255, 255, 255});
    for (int y = 4; y < image.height; y += 5)
        for (int x = 0; x < image.width; ++x)
            if (x % 13 != 0) {
                uint8_t* pixel = image.pixels.data() + (std::size_t(y) * image.width + x) * 3;
                pixel[0] = 220, pixel[1] = 0, pixel[2] = 0;
            }
    return image;
}

// Peak signal-to-noise ratio in decibels over the RGB channels, ignoring the decoded alpha. The
// bitmap must be rgb8, as its pixels are stepped by 3. A mean squared error of about 20.6 gives 35
// dB and one of about 650 gives 20 dB; identical pictures divide by zero and yield infinity, which
// still passes a lower bound.
double peakSignalToNoise(const Bitmap& image, const DecodedImage& decoded)
{
    double squares = 0;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            const double difference = double(image.pixels[i * 3 + c]) - decoded.rgba[i * 4 + c];
            squares += difference * difference;
        }
    return 10 * std::log10(255.0 * 255.0 / (squares / (pixels * 3.0)));
}

TEST(JpegEncoding, KeepsRedLinesOnWhiteCrispAtHighQuality)
{
    TemporaryDirectory folder;
    const Bitmap image = redLinesOnWhite();
    const auto sweep = JpegEncoderQualitySweep::prepare(image, 2);
    ASSERT_TRUE(sweep);
    for (const auto& encoded : {encodeImage(image, UniformType::jpeg, 0.95f), sweep->encode(0.95f)}) {
        ASSERT_TRUE(encoded.has_value());
        writeBytes(folder / "lines.jpg", *encoded);
        const auto decoded = decodeWithImageMagick(folder / "lines.jpg");
        ASSERT_TRUE(decoded);
        EXPECT_GT(peakSignalToNoise(image, *decoded), 35.0); // quartered chroma scores under 20 dB
    }
}

// The size search relies on files growing with quality, also where the chroma sampling changes.
TEST(JpegEncoding, GrowsWithQualityAcrossTheChangeOfChromaSampling)
{
    const Bitmap image = photoLikeBitmap(128, 96, PixelLayout::rgb8);
    const auto sweep = JpegEncoderQualitySweep::prepare(image, 2);
    ASSERT_TRUE(sweep);
    // Each encoder is compared only with its own previous size, since the two need not agree to
    // the byte. Growth must be strict at every single percent, including the step from 89 to 90.
    std::size_t previousOneShot = 0, previousSweep = 0;
    for (int percent = 80; percent <= 100; ++percent) {
        const float quality = percent / 100.0f;
        const auto oneShot = encodeImage(image, UniformType::jpeg, quality);
        const auto swept = sweep->encode(quality);
        ASSERT_TRUE(oneShot && swept);
        EXPECT_GT(oneShot->size(), previousOneShot) << percent;
        EXPECT_GT(swept->size(), previousSweep) << percent;
        previousOneShot = oneShot->size();
        previousSweep = swept->size();
    }
}

TEST(JpegEncoding, ShowsTransparentPixelsAsWhite)
{
    TemporaryDirectory folder;
    const auto clear = encodeImage(flatBitmap(16, 16, PixelLayout::rgba8, {0, 0, 0, 0}), UniformType::jpeg, 0.9f);
    // Black at alpha 128 over white leaves 255 - 128 = 127 in each channel, the grey expected
    // below. The clear picture is black beneath its zero alpha, so an encoder that ignored alpha
    // would fail too.
    const auto halfBlack = encodeImage(flatBitmap(16, 16, PixelLayout::rgba8, {0, 0, 0, 128}), UniformType::jpeg, 0.9f);
    ASSERT_TRUE(clear && halfBlack);
    writeBytes(folder / "clear.jpg", *clear);
    writeBytes(folder / "half.jpg", *halfBlack);
    const auto clearPixels = decodeWithPil(folder / "clear.jpg");
    const auto halfPixels = decodeWithPil(folder / "half.jpg");
    ASSERT_TRUE(clearPixels && halfPixels);
    EXPECT_LT(meanAbsoluteDifference(clearPixels->rgba, asRgba(flatBitmap(16, 16, PixelLayout::rgb8, {255, 255, 255}))),
              1.0);
    EXPECT_LT(meanAbsoluteDifference(halfPixels->rgba, asRgba(flatBitmap(16, 16, PixelLayout::rgb8, {127, 127, 127}))),
              1.5);
}

// 65500 is the longest side libjpeg accepts, less than the 65535 that the format's 16-bit fields
// could hold. Both sides of the boundary are tried, so a limit that is off by one in either
// direction fails.
TEST(JpegEncoding, RefusesASideBeyondWhatJpegCanRecord)
{
    const Bitmap tooWide = flatBitmap(65501, 1, PixelLayout::rgb8, {1, 2, 3});
    EXPECT_FALSE(encodeImage(tooWide, UniformType::jpeg, 0.5f).has_value());
    const Bitmap widest = flatBitmap(65500, 1, PixelLayout::rgb8, {1, 2, 3});
    EXPECT_TRUE(encodeImage(widest, UniformType::jpeg, 0.5f).has_value());
}

} // namespace

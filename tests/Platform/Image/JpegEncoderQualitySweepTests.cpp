#include "Platform/Image/JpegEncoderQualitySweep.h"

#include "Platform/Image/ImageEncoder.h"

#include "ImageToolHelpers.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(JpegEncoderQualitySweep, StopsEarlyOnlyWhenTheFileIsCertainToExceedTheLimit)
{
    const Bitmap image = photoLikeBitmap(64, 64, PixelLayout::rgb8);
    auto sweep = JpegEncoderQualitySweep::prepare(image, 2);
    ASSERT_TRUE(sweep);
    const std::vector<uint8_t> whole = *sweep->encode(0.8f);

    auto exact = sweep->encodeWithin(0.8f, whole.size());
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->overLimit);
    EXPECT_EQ(exact->bytes, whole);

    auto tiny = sweep->encodeWithin(0.8f, whole.size() / 2);
    ASSERT_TRUE(tiny);
    EXPECT_TRUE(tiny->overLimit);
    EXPECT_TRUE(tiny->bytes.empty());
}

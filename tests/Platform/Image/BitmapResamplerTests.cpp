/*
 * Checks resampleBitmap by its results alone: the output size for fractional sides, the input it
 * refuses and the pixels it produces. Size, flat-colour and ImageMagick cases are tables whose
 * rows each become one test; the remaining tests build an image whose correct result can be worked
 * out by hand. Where a picture is expected, the test asserts that there is one before reading it.
 * No state is shared between tests.
 */
#include "Platform/Image/BitmapResampler.h"

#include "ImageToolHelpers.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace imagetest;

namespace {

struct SizeCase {
    int sourceWidth;
    int sourceHeight;
    double width;
    double height;
    int expectedWidth; // 0: no bitmap at all
    int expectedHeight;
};

void PrintTo(const SizeCase& size, std::ostream* out)
{
    *out << size.sourceWidth << "x" << size.sourceHeight << " to " << size.width << "x" << size.height;
}

class ResampledSize : public testing::TestWithParam<SizeCase> {};

TEST_P(ResampledSize, IsTheRequestedSizeTruncatedTowardZero)
{
    const SizeCase& size = GetParam();
    const Bitmap source = photoLikeBitmap(size.sourceWidth, size.sourceHeight, PixelLayout::rgb8);
    const auto resampled = resampleBitmap(source, size.width, size.height);
    // A refused size is recognised by a zero expected width alone, so refusing rows put 0 in both
    // columns and stop here.
    if (size.expectedWidth == 0) {
        EXPECT_FALSE(resampled.has_value());
        return;
    }
    ASSERT_TRUE(resampled.has_value());
    EXPECT_EQ(resampled->width, size.expectedWidth);
    EXPECT_EQ(resampled->height, size.expectedHeight);
    // Rows are packed without padding at 3 bytes per pixel, so 192x144 takes 82944 bytes. The cast
    // makes the product a size_t before it can outgrow int.
    EXPECT_EQ(resampled->pixels.size(), static_cast<std::size_t>(size.expectedWidth) * size.expectedHeight * 3);
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Fractions are dropped, not rounded: 1.999x2.999 gives 1x2, and 0.999 would give 0, which is
// refused. In the last two rows, 1e5x1e5 has sides that fit an int but asks for 10^10 pixels,
// while 3e9 exceeds the largest 32-bit int, so its range has to be checked before any conversion.
INSTANTIATE_TEST_SUITE_P(
    Table, ResampledSize,
    testing::Values(SizeCase{400, 300, 192, 144, 192, 144}, SizeCase{101, 51, 50.5, 25.5, 50, 25},
                    SizeCase{20, 10, 20 * 0.9, 10 * 0.9, 18, 9}, SizeCase{20, 10, 17.0, 8.5, 17, 8},
                    SizeCase{20, 10, 16, 16, 16, 16}, SizeCase{10, 10, 16, 16, 16, 16}, SizeCase{1, 1, 16, 16, 16, 16},
                    SizeCase{5, 5, 1, 1, 1, 1}, SizeCase{7, 3, 1.999, 2.999, 1, 2}, SizeCase{300, 2, 1, 1, 1, 1},
                    SizeCase{3, 3, 3, 3, 3, 3},
                    // Nothing for a side under one pixel, a size that is not a number, or an absurd size.
                    SizeCase{10, 10, 0.999, 5, 0, 0}, SizeCase{10, 10, 5, 0, 0, 0}, SizeCase{10, 10, -4, 5, 0, 0},
                    SizeCase{10, 10, nan, 5, 0, 0}, SizeCase{10, 10, 5, nan, 0, 0}, SizeCase{10, 10, infinity, 5, 0, 0},
                    SizeCase{10, 10, 1e5, 1e5, 0, 0}, SizeCase{10, 10, 3e9, 1, 0, 0}));

TEST(BitmapResampling, RefusesAMalformedBitmap)
{
    Bitmap shortBuffer = photoLikeBitmap(8, 8, PixelLayout::rgb8);
    // The sides still say 8x8, which needs 192 bytes, but only 10 remain; going by the sides would
    // read past the buffer.
    shortBuffer.pixels.resize(10);
    EXPECT_FALSE(resampleBitmap(shortBuffer, 4, 4).has_value());
    EXPECT_FALSE(resampleBitmap(Bitmap{}, 4, 4).has_value());
}

struct FlatCase {
    PixelLayout layout;
    std::vector<uint8_t> pixel;
    int sourceWidth;
    int sourceHeight;
    double width;
    double height;
};

void PrintTo(const FlatCase& flat, std::ostream* out)
{
    *out << flat.pixel.size() << " channels " << flat.sourceWidth << "x" << flat.sourceHeight << " to " << flat.width
         << "x" << flat.height;
}

class FlatColour : public testing::TestWithParam<FlatCase> {};

// A flat picture survives only if the filter weights for each output pixel add up to one,
// including at the borders, where part of the filter's reach has no source pixels.
TEST_P(FlatColour, StaysExactlyTheSame)
{
    const FlatCase& flat = GetParam();
    const auto resampled =
        resampleBitmap(flatBitmap(flat.sourceWidth, flat.sourceHeight, flat.layout, flat.pixel), flat.width, flat.height);
    ASSERT_TRUE(resampled.has_value());
    EXPECT_EQ(resampled->layout, flat.layout);
    EXPECT_EQ(resampled->pixels,
              flatBitmap(resampled->width, resampled->height, flat.layout, flat.pixel).pixels);
}

// Translucent rows also test the way through premultiplied alpha. With alpha 77, a colour of 130
// becomes 39.25; held as a whole 39 it would come back as 129, so more precision has to be kept.
// With alpha 0 there is nothing to divide by, and the result must still be all zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, FlatColour,
    testing::Values(FlatCase{PixelLayout::rgb8, {200, 17, 99}, 64, 48, 23.7, 17.2},
                    FlatCase{PixelLayout::rgb8, {255, 255, 255}, 30, 20, 99, 71},
                    FlatCase{PixelLayout::rgb8, {0, 0, 0}, 30, 20, 7, 60},
                    FlatCase{PixelLayout::rgba8, {10, 250, 130, 255}, 64, 48, 23.7, 17.2},
                    FlatCase{PixelLayout::rgba8, {10, 250, 130, 77}, 30, 20, 99, 71},
                    FlatCase{PixelLayout::rgba8, {0, 0, 0, 0}, 30, 20, 12, 8},
                    // Large enough to be shared among threads.
                    FlatCase{PixelLayout::rgba8, {90, 91, 92, 200}, 300, 300, 400, 400},
                    FlatCase{PixelLayout::rgb8, {90, 91, 92}, 900, 700, 450, 350},
                    // The single source pixel fills the whole output.
                    FlatCase{PixelLayout::rgba8, {1, 2, 3, 4}, 1, 1, 16, 16},
                    FlatCase{PixelLayout::rgb8, {250, 128, 3}, 1, 1, 5, 3},
                    FlatCase{PixelLayout::rgb8, {250, 128, 3}, 1, 1, 1, 1}));

// Transparent pixels are black with zero alpha. Filtering straight colour would mix that black into the visible
// edge; with premultiplied alpha the edge keeps its colour and only its opacity falls.
TEST(BitmapResampling, LeavesNoDarkFringeWhereOpaquePixelsMeetTransparentOnes)
{
    Bitmap image = flatBitmap(40, 20, PixelLayout::rgba8, {0, 0, 0, 0});
    for (int y = 0; y < 20; ++y) {
        // Opaque red fills columns 0 to 16. Scaled from 40 to 13 wide, the edge at 17 lands at
        // 5.525, inside an output column, so some pixels must mix both sides.
        for (int x = 0; x < 17; ++x) {
            std::copy_n(std::vector<uint8_t>{255, 0, 0, 255}.begin(), 4, image.pixels.begin() + (y * 40 + x) * 4);
        }
    }
    for (const auto& [width, height] : {std::pair{13.0, 7.0}, std::pair{27.3, 13.0}, std::pair{100.0, 50.0}}) {
        const auto resampled = resampleBitmap(image, width, height);
        ASSERT_TRUE(resampled.has_value());
        int partlyTransparent = 0;
        for (std::size_t i = 0; i < resampled->pixels.size(); i += 4) {
            const uint8_t* pixel = resampled->pixels.data() + i;
            if (pixel[3] == 0) {
                continue;
            }
            partlyTransparent += pixel[3] < 255 ? 1 : 0;
            // Dividing by alpha may round red down one level; green and blue are zero on both
            // sides of the edge, so they have no rounding to excuse.
            EXPECT_GE(pixel[0], 254) << "pixel " << i / 4 << " at " << width << "x" << height;
            EXPECT_EQ(pixel[1], 0);
            EXPECT_EQ(pixel[2], 0);
        }
        EXPECT_GT(partlyTransparent, 0) << "the edge should be soft";
    }
}

TEST(BitmapResampling, KeepsTheColourProfileAndLayout)
{
    Bitmap image = photoLikeBitmap(20, 20, PixelLayout::rgba8);
    image.iccProfile = {1, 2, 3, 4};
    const auto resampled = resampleBitmap(image, 10, 10);
    ASSERT_TRUE(resampled.has_value());
    EXPECT_EQ(resampled->iccProfile, image.iccProfile);
    EXPECT_EQ(resampled->layout, PixelLayout::rgba8);
}

// At equal size each output centre sits on a source centre, where a Lanczos filter weighs that
// pixel 1 and its neighbours at whole distances 0, so the copy has to be exact.
TEST(BitmapResampling, CopiesAnImageRedrawnAtItsOwnSize)
{
    for (const PixelLayout layout : {PixelLayout::rgb8, PixelLayout::rgba8}) {
        Bitmap image = photoLikeBitmap(31, 17, layout);
        if (layout == PixelLayout::rgba8) {
            // Premultiplying and back is exact only where the colour survives; keep alpha opaque.
            for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
                image.pixels[i] = 255;
            }
        }
        const auto resampled = resampleBitmap(image, 31, 17);
        ASSERT_TRUE(resampled.has_value());
        EXPECT_EQ(resampled->pixels, image.pixels);
    }
}

// Every column has its own grey; squeezing the height to one row must give back exactly those greys. The source is
// tall enough that the work is split into column tiles to bound memory.
TEST(BitmapResampling, ShrinksAVeryTallImageToOneRowColumnByColumn)
{
    Bitmap image;
    image.width = 200;
    image.height = 20000;
    image.pixels.resize(image.rowBytes() * image.height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // i / 3 numbers the pixel, and its remainder by the width is the column: byte 601 belongs
        // to pixel 200, the first of the second row, and gets grey 0.
        image.pixels[i] = static_cast<uint8_t>((i / 3) % 200);
    }
    const auto resampled = resampleBitmap(image, 200, 1);
    ASSERT_TRUE(resampled.has_value());
    // The first 600 bytes are the top row, 200 pixels of 3 bytes, and all rows are alike.
    EXPECT_EQ(resampled->pixels, std::vector<uint8_t>(image.pixels.begin(), image.pixels.begin() + 600));
}

struct ImageMagickCase {
    int sourceWidth;
    int sourceHeight;
    int width;
    int height;
};

void PrintTo(const ImageMagickCase& size, std::ostream* out)
{
    *out << size.sourceWidth << "x" << size.sourceHeight << " to " << size.width << "x" << size.height;
}

class ResampledPicture : public testing::TestWithParam<ImageMagickCase> {};

// ImageMagick's Lanczos resize is an independent implementation of the same filter; where the sizes divide evenly
// both sample the same positions, so the pictures agree to within rounding.
TEST_P(ResampledPicture, MatchesImageMagicksLanczosFilter)
{
    const ImageMagickCase& size = GetParam();
    TemporaryDirectory folder;
    const Bitmap source = photoLikeBitmap(size.sourceWidth, size.sourceHeight, PixelLayout::rgb8);
    writeBytes(folder / "source.rgb", source.pixels);
    const std::string geometry = std::to_string(size.width) + "x" + std::to_string(size.height);
    // The raw file has no header, so size and depth are given on the command line. The exclamation
    // mark forces the exact size; without it 64x64 to 64x16 would keep its proportions and come
    // out 16x16.
    const CommandResult converted = runCommand(
        imageMagickConvert + " -size " + std::to_string(size.sourceWidth) + "x" + std::to_string(size.sourceHeight)
        + " -depth 8 " + shellQuoted("rgb:" + (folder / "source.rgb").string()) + " -filter Lanczos -resize "
        + geometry + "! -depth 8 " + shellQuoted("rgb:" + (folder / "theirs.rgb").string()));
    ASSERT_EQ(converted.exitCode, 0);
    const auto ours = resampleBitmap(source, size.width, size.height);
    ASSERT_TRUE(ours.has_value());
    EXPECT_LT(meanAbsoluteDifference(ours->pixels, readBytes(folder / "theirs.rgb")), 0.6);
}

// Whole ratios of 2, 3 and 4 when shrinking, one enlargement by 2.5, and one case that changes the
// height alone.
INSTANTIATE_TEST_SUITE_P(Table, ResampledPicture,
                         testing::Values(ImageMagickCase{640, 480, 320, 240}, ImageMagickCase{300, 200, 100, 50},
                                         ImageMagickCase{100, 80, 250, 200}, ImageMagickCase{64, 64, 64, 16}));

} // namespace

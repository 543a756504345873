/*
 * Checks the size, orientation and content of what ImageSource::decodeThumbnail returns for
 * several file formats. Each test writes a picture into a temporary folder with PIL or
 * ImageMagick, opens it and asks for a longest side in pixels. The longer side must match the
 * request and the shorter one follow in proportion, while a picture already small enough keeps its
 * size and a request of zero or less gives no thumbnail.
 */
#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

using namespace imagetest;

namespace {
TEST(JpegThumbnail, IsTurnedUprightAndKeepsItsColour)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(runPython("from PIL import Image\n"
                          "exif = Image.Exif()\n"
                          "exif[0x0112] = 6\n"
                          "Image.new('RGB', (400, 300), (200, 40, 90)).save('case.jpg', exif=exif.tobytes())\n",
                          folder))
        << readLog(folder);
    const auto source = ImageSource::open(folder / "case.jpg");
    ASSERT_TRUE(source);
    const auto thumbnail = source->decodeThumbnail(50);
    ASSERT_TRUE(thumbnail);
    // Tag 6 makes the stored 400 by 300 picture 300 by 400 upright. Fitting 400 to 50 divides by
    // 8, and 300 / 8 = 37.5 rounds up to 38.
    EXPECT_EQ(thumbnail->width, 38);
    EXPECT_EQ(thumbnail->height, 50);
    // Row 25, column 19 of a picture 38 wide, at three bytes a pixel: byte 2907. The source is a
    // single colour, so the tolerance of 4 has only small coding and scaling losses to absorb.
    const uint8_t* middle = thumbnail->pixels.data() + (25 * 38 + 19) * 3;
    EXPECT_NEAR(middle[0], 200, 4);
    EXPECT_NEAR(middle[1], 40, 4);
    EXPECT_NEAR(middle[2], 90, 4);
}

TEST(JpegThumbnail, OfASmallPictureIsThePictureItself)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    ASSERT_TRUE(run("convert pattern.png case.jpg", folder));
    const auto source = ImageSource::open(folder / "case.jpg");
    ASSERT_TRUE(source);
    const auto thumbnail = source->decodeThumbnail(100);
    const auto full = source->decodeFirstImage();
    ASSERT_TRUE(thumbnail && full);
    // The pattern is smaller than 100 on both sides, so it must be neither enlarged nor altered:
    // no difference from the full decoding is allowed.
    EXPECT_TRUE(samePixels(*thumbnail, *full, 0));
}
} // namespace

namespace {
struct ThumbnailCase {
    std::string name;
    // The file has no extension, so a prefix such as JPEG: tells ImageMagick which format to
    // write.
    std::string command; // writes "case"
    int maxPixelSize;
    int width;
    int height;
};

void PrintTo(const ThumbnailCase& thumbnailCase, std::ostream* out)
{
    *out << thumbnailCase.name;
}

class Thumbnail : public ::testing::TestWithParam<ThumbnailCase> {};

TEST_P(Thumbnail, FitsTheLongerSideToTheRequestedSize)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(run(GetParam().command, folder)) << readLog(folder);
    const auto source = ImageSource::open(folder / "case");
    ASSERT_TRUE(source);
    const auto thumbnail = source->decodeThumbnail(GetParam().maxPixelSize);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width, GetParam().width);
    EXPECT_EQ(thumbnail->height, GetParam().height);
    // The buffer must hold exactly the rows of the reduced picture, with nothing left over from a
    // larger decoding.
    EXPECT_EQ(thumbnail->pixels.size(), thumbnail->rowBytes() * thumbnail->height);
}

// The shorter side is rounded to the nearest pixel: JpegPortrait gives 300 * 64 / 1000 = 19.2, so
// 19, and Png gives 300 * 50 / 400 = 37.5, so 38. The thin strip would come to 2 * 100 / 1000 =
// 0.2 and is held at one pixel.
const ThumbnailCase thumbnailCases[] = {
    {"JpegAtAnEighth", "convert -size 800x600 gradient:red-blue JPEG:case", 100, 100, 75},
    {"JpegBetweenScales", "convert -size 800x600 gradient:red-blue JPEG:case", 300, 300, 225},
    {"JpegPortrait", "convert -size 300x1000 gradient:red-blue JPEG:case", 64, 19, 64},
    {"Png", "convert -size 400x300 gradient:red-blue PNG:case", 50, 50, 38},
    {"PngWithAlpha", "convert -size 300x400 gradient:red-none PNG32:case", 40, 30, 40},
    {"Tiff", "convert -size 400x300 gradient:red-blue TIFF:case", 50, 50, 38},
    {"Gif", "convert -size 400x300 gradient:red-blue GIF:case", 50, 50, 38},
    {"ThinStripKeepsOnePixel", "convert -size 1000x2 xc:red PNG:case", 100, 100, 1},
};
INSTANTIATE_TEST_SUITE_P(Formats, Thumbnail, ::testing::ValuesIn(thumbnailCases),
                         [](const auto& info) { return info.param.name; });

TEST(Thumbnail, OfNoSizeIsRefused)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(run("convert -size 40x30 xc:red PNG:case", folder));
    const auto source = ImageSource::open(folder / "case");
    ASSERT_TRUE(source);
    // The source itself opens normally, so the empty result comes from the requested size alone.
    EXPECT_FALSE(source->decodeThumbnail(0));
    EXPECT_FALSE(source->decodeThumbnail(-5));
}
} // namespace

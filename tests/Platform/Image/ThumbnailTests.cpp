#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

using namespace imagetest;

namespace {
TEST(JpegThumbnail, HasTheRequestedLongerSideAndIsTurnedUpright)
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
    EXPECT_EQ(thumbnail->width, 38);
    EXPECT_EQ(thumbnail->height, 50);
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
    EXPECT_TRUE(samePixels(*thumbnail, *full, 0));
}
} // namespace

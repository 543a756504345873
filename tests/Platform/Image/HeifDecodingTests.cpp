#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>

using namespace imagetest;

namespace {
heif_image* heifImageOf(const Bitmap& image)
{
    heif_image* picture = nullptr;
    if (heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture)
            .code != heif_error_Ok)
        return nullptr;
    if (heif_image_add_plane(picture, heif_channel_interleaved, image.width, image.height, 8).code != heif_error_Ok) {
        heif_image_release(picture);
        return nullptr;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    for (int32_t row = 0; row < image.height; ++row)
        std::memcpy(plane + row * stride, image.pixels.data() + row * image.rowBytes(), image.rowBytes());
    return picture;
}

// Writes `image` as HEIC through libheif's encoder, with its orientation in the container's irot and imir boxes
// (ImageMagick and heif-enc here cannot), and with `thumbnail` (when given) stored as its thumbnail at
// `thumbnailSize` pixels on the longer side.
bool writeHeic(const Bitmap& image, int orientation, const std::filesystem::path& path,
               const Bitmap* thumbnail = nullptr, int thumbnailSize = 0)
{
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* picture = heifImageOf(image);
    heif_image* small = thumbnail ? heifImageOf(*thumbnail) : nullptr;
    heif_encoding_options* options = heif_encoding_options_alloc();
    heif_image_handle* handle = nullptr;
    bool written = false;
    if (picture && (small || !thumbnail) &&
        heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(encoder, 90);
        options->image_orientation = static_cast<heif_orientation>(orientation);
        written = heif_context_encode_image(context, picture, encoder, options, &handle).code == heif_error_Ok;
        if (written && small) {
            heif_image_handle* thumbnailHandle = nullptr;
            written = heif_context_encode_thumbnail(context, small, handle, encoder, options, thumbnailSize,
                                                    &thumbnailHandle)
                          .code == heif_error_Ok;
            if (thumbnailHandle)
                heif_image_handle_release(thumbnailHandle);
        }
        written = written && heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
    }
    if (handle)
        heif_image_handle_release(handle);
    heif_encoding_options_free(options);
    for (heif_image* each : {picture, small})
        if (each)
            heif_image_release(each);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(context);
    return written;
}

class HeifOrientation : public ::testing::TestWithParam<int> {};

TEST_P(HeifOrientation, IsAppliedExactlyOnceLikeLibheifsOwnConverterDoes)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    const auto pattern = decodeFile(folder / "pattern.png");
    ASSERT_TRUE(pattern);
    const int orientation = GetParam();
    ASSERT_TRUE(writeHeic(*pattern, orientation, folder / "case.heic"));
    if (orientation != 1) {
        const auto file = readBytes(folder / "case.heic");
        const std::string text(file.begin(), file.end());
        EXPECT_TRUE(text.find("irot") != std::string::npos || text.find("imir") != std::string::npos);
    }

    std::string whyNot;
    const auto decoded = decodeFile(folder / "case.heic", &whyNot);
    ASSERT_TRUE(decoded) << whyNot;
    EXPECT_EQ(decoded->width, orientation >= 5 ? 17 : 23);
    ASSERT_TRUE(run("heif-convert case.heic upright.png && convert upright.png -depth 8 PPM:expected.pnm", folder))
        << readLog(folder);
    const auto expected = readPam(folder / "expected.pnm");
    ASSERT_TRUE(expected);
    EXPECT_TRUE(samePixels(*decoded, *expected, 1));

    // Both could ignore the boxes alike; the source turned upright by ImageMagick settles it. Lossy coding of this
    // sharp pattern moves pixels by tens of levels; a wrong turn or mirror moves them by hundreds.
    static constexpr const char* names[] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                                            "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
    ASSERT_TRUE(run(std::string("convert pattern.png -orient ") + names[orientation] +
                        " -auto-orient -depth 8 PPM:source-upright.pnm",
                    folder));
    const auto sourceUpright = readPam(folder / "source-upright.pnm");
    ASSERT_TRUE(sourceUpright);
    EXPECT_TRUE(samePixels(*decoded, *sourceUpright, 24));
}
INSTANTIATE_TEST_SUITE_P(EveryTag, HeifOrientation, ::testing::Range(1, 9),
                         [](const auto& info) { return "Tag" + std::to_string(info.param); });
// The stored thumbnail here is plain red while the picture is not, so the source of each result shows.
TEST(HeifThumbnail, ComesFromTheStoredThumbnailWhenThatIsLargeEnough)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    const auto pattern = decodeFile(folder / "pattern.png");
    ASSERT_TRUE(pattern);
    Bitmap red = *pattern;
    for (std::size_t at = 0; at < red.pixels.size(); at += 3)
        red.pixels[at] = 255, red.pixels[at + 1] = 0, red.pixels[at + 2] = 0;
    ASSERT_TRUE(writeHeic(*pattern, 1, folder / "case.heic", &red, 16));
    const auto source = ImageSource::open(folder / "case.heic");
    ASSERT_TRUE(source);

    const auto small = source->decodeThumbnail(12);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 12);
    EXPECT_NEAR(small->height, 9, 1); // the stored thumbnail's sides are rounded to whole pixels
    const uint8_t* middle = small->pixels.data() + (4 * 12 + 6) * 3;
    EXPECT_GT(middle[0], 200);
    EXPECT_LT(middle[1], 50);

    const auto larger = source->decodeThumbnail(20); // beyond the stored thumbnail: made from the picture
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->width, 20);
    EXPECT_EQ(larger->height, 15);
    EXPECT_LT(larger->pixels[0], 60); // the pattern's top-left corner is dark

    const auto full = source->decodeFirstImage();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 23);
    EXPECT_LT(full->pixels[0], 40);
}
} // namespace

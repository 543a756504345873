/*
 * Checks that decoding a HEIC file applies the orientation stored in its container once, for all
 * eight orientation values. Each case writes the same pattern with one orientation through libheif
 * and decodes it with decodeFile. The result is then compared with heif-convert's output for that
 * file and with the source turned upright by ImageMagick.
 */
#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>

using namespace imagetest;

namespace {
// Writes `image` as HEIC with its orientation in the container's irot and imir boxes (ImageMagick and heif-enc
// here cannot), through libheif's encoder.
bool writeHeicWithOrientation(const Bitmap& image, int orientation, const std::filesystem::path& path)
{
    // The pointers filled in later start as null, so the single cleanup at the end can tell which
    // were obtained, whichever step failed.
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* picture = nullptr;
    heif_encoding_options* options = heif_encoding_options_alloc();
    bool written = false;
    // The steps run in order and stop at the first failure, which leaves `written` false and goes
    // straight to the cleanup.
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
        heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture)
                .code == heif_error_Ok &&
        heif_image_add_plane(picture, heif_channel_interleaved, image.width, image.height, 8).code == heif_error_Ok) {
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
        // Copied row by row because libheif may pad its rows, making `stride` larger than the
        // picture's own row.
        for (int32_t row = 0; row < image.height; ++row)
            std::memcpy(plane + row * stride, image.pixels.data() + row * image.rowBytes(), image.rowBytes());
        heif_encoder_set_lossy_quality(encoder, 90);
        // libheif numbers its orientations 1 to 8 as Exif does, so the test parameter converts
        // directly.
        options->image_orientation = static_cast<heif_orientation>(orientation);
        // The file is written only once encoding has succeeded. No image handle is asked for, so
        // there is none to release.
        written = heif_context_encode_image(context, picture, encoder, options, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
    }
    heif_encoding_options_free(options);
    if (picture)
        heif_image_release(picture);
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
    ASSERT_TRUE(writeHeicWithOrientation(*pattern, orientation, folder / "case.heic"));
    // Orientation 1 is already upright and needs no box. For the others, finding a box name in the
    // raw bytes shows that the turn is stored in the container and not only in the pixels.
    if (orientation != 1) {
        const auto file = readBytes(folder / "case.heic");
        const std::string text(file.begin(), file.end());
        EXPECT_TRUE(text.find("irot") != std::string::npos || text.find("imir") != std::string::npos);
    }

    std::string whyNot;
    const auto decoded = decodeFile(folder / "case.heic", &whyNot);
    ASSERT_TRUE(decoded) << whyNot;
    // Orientations 5 to 8 swap the sides of the 23-pixel-wide pattern: 6 gives a width of 17,
    // while 3 keeps 23.
    EXPECT_EQ(decoded->width, orientation >= 5 ? 17 : 23);
    ASSERT_TRUE(run("heif-convert case.heic upright.png && convert upright.png -depth 8 PPM:expected.pnm", folder))
        << readLog(folder);
    const auto expected = readPam(folder / "expected.pnm");
    ASSERT_TRUE(expected);
    // Both pictures come from the same lossy file, so the coding error is common to them and a
    // tolerance of 1 is enough.
    EXPECT_TRUE(samePixels(*decoded, *expected, 1));

    // Both could ignore the boxes alike; the source turned upright by ImageMagick settles it. Lossy coding of this
    // sharp pattern moves pixels by tens of levels; a wrong turn or mirror moves them by hundreds.
    static constexpr const char* names[] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                                            "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
    // -orient only sets the tag, and -auto-orient then moves the pixels to match. The names are
    // indexed by orientation, so 6 picks RightTop and the empty entry at 0 is never used.
    ASSERT_TRUE(run(std::string("convert pattern.png -orient ") + names[orientation] +
                        " -auto-orient -depth 8 PPM:source-upright.pnm",
                    folder));
    const auto sourceUpright = readPam(folder / "source-upright.pnm");
    ASSERT_TRUE(sourceUpright);
    EXPECT_TRUE(samePixels(*decoded, *sourceUpright, 24));
}
// Range leaves out its end, so this runs 1 to 8.
INSTANTIATE_TEST_SUITE_P(EveryTag, HeifOrientation, ::testing::Range(1, 9),
                         [](const auto& info) { return "Tag" + std::to_string(info.param); });
} // namespace

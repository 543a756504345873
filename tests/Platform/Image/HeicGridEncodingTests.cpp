/*
 * Encodes pictures large enough to be split into a HEIC grid and checks the result both from
 * outside and from inside. The outside checks write the file to a temporary folder, decode it with
 * ImageMagick and libheif's tools, and compare pixels and colour profile with the source. The
 * inside checks call encodeHeicWithin directly and compare bytes between different numbers of
 * tiles at once and different size limits.
 */
#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/ImageEncoder.h"

#include "ImageToolHelpers.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <limits>

using namespace imagetest;

namespace {

// No encoding can be larger than this, so overLimit stays false and the bytes are those of the
// complete file.
constexpr std::size_t noLimit = std::numeric_limits<std::size_t>::max();

// Three tiles across and two down, the last column and row reaching past the picture.
Bitmap gridSizedPicture()
{
    return photoLikeBitmap(2100, 1100, PixelLayout::rgb8);
}

} // namespace

// The pair is the picture's width, then its height.
class HeicGridPicture : public testing::TestWithParam<std::pair<int, int>> {};

// Readers decode the grid to the picture, about as faithfully as libheif's own encoding of it whole.
TEST_P(HeicGridPicture, DecodesWithIndependentReadersAsFaithfullyAsAWholeEncoding)
{
    TemporaryDirectory folder;
    const auto [width, height] = GetParam();
    const Bitmap image = photoLikeBitmap(width, height, PixelLayout::rgb8);
    const auto encoded = encodeImage(image, UniformType::heic, 0.9f);
    // PNG keeps every pixel, so heif-enc below starts from exactly the picture that encodeImage
    // was given.
    const auto lossless = encodeImage(image, UniformType::png, std::nullopt);
    ASSERT_TRUE(encoded && lossless);
    writeBytes(folder / "grid.heic", *encoded);
    writeBytes(folder / "source.png", *lossless);
    // The commands are joined with &&, so a failure in either shows in the one exit code checked
    // below. Quality 90 matches the 0.9 given to encodeImage, which keeps the two errors
    // comparable.
    const CommandResult commands = runCommand("cd " + shellQuoted(folder.path())
                                              + " && heif-convert grid.heic by-libheif.png >/dev/null"
                                                " && heif-enc -q 90 -p preset=medium source.png -o whole.heic");
    ASSERT_EQ(commands.exitCode, 0) << commands.output;
    const auto whole = decodeWithImageMagick(folder / "whole.heic");
    ASSERT_TRUE(whole.has_value());
    const double wholeError = meanAbsoluteDifference(whole->rgba, asRgba(image));

    // ImageMagick reads the grid itself; PIL only loads the PNG that heif-convert has already
    // decoded from it.
    const auto byImageMagick = decodeWithImageMagick(folder / "grid.heic");
    const auto byLibheif = decodeWithPil(folder / "by-libheif.png");
    for (const auto& decoded : {byImageMagick, byLibheif}) {
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, image.width);
        EXPECT_EQ(decoded->height, image.height);
        // The bound follows the whole encoding's own error: an error of 2.0 there allows 2.4 here.
        // The added 0.2 leaves some room when that error is close to zero.
        EXPECT_LT(meanAbsoluteDifference(decoded->rgba, asRgba(image)), wholeError * 1.1 + 0.2);
    }
}

// Tiles reaching past the right and bottom edges; a strip thinner than the smallest tile x265 codes alone.
INSTANTIATE_TEST_SUITE_P(Sizes, HeicGridPicture,
                         testing::Values(std::pair{2100, 1100}, std::pair{1100, 3}, std::pair{5, 1100}),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

TEST(HeicGridEncoding, KeepsColoursAndTheIccProfileAcrossTiles)
{
    TemporaryDirectory folder;
    // Lossy coding hardly changes a flat colour, so a mean difference of 2 is already a strict
    // bound.
    Bitmap image = flatBitmap(1300, 1100, PixelLayout::rgb8, {200, 30, 90});
    image.iccProfile = srgbIccProfile(folder.path());
    // With an empty profile, the comparison below could pass without any profile having been
    // carried.
    ASSERT_FALSE(image.iccProfile.empty());
    const auto encoded = encodeImage(image, UniformType::heic, 0.9f);
    ASSERT_TRUE(encoded.has_value());
    writeBytes(folder / "grid.heic", *encoded);

    EXPECT_EQ(iccProfileReadByImageMagick(folder / "grid.heic"), image.iccProfile);
    const auto decoded = decodeWithImageMagick(folder / "grid.heic");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_LT(meanAbsoluteDifference(decoded->rgba, asRgba(image)), 2);
}

TEST(HeicGridEncoding, GivesTheSameBytesWhateverNumberOfTilesIsEncodedAtOnce)
{
    const Bitmap image = gridSizedPicture();
    const auto oneByOne = encodeHeicWithin(image, 40, noLimit, 1);
    const auto fourAtOnce = encodeHeicWithin(image, 40, noLimit, 4);
    ASSERT_TRUE(oneByOne && fourAtOnce);
    EXPECT_FALSE(oneByOne->overLimit);
    EXPECT_EQ(oneByOne->bytes, fourAtOnce->bytes);
    // Quality 0.4 is the same setting as 40 percent, so the general entry point must give the same
    // bytes as the direct call.
    EXPECT_EQ(encodeImage(image, UniformType::heic, 0.4f), oneByOne->bytes);
}

TEST(HeicGridEncoding, JudgesTheWholeFileAgainstTheLimit)
{
    const Bitmap image = gridSizedPicture();
    const auto whole = encodeHeicWithin(image, 40, noLimit, 2);
    ASSERT_TRUE(whole.has_value());
    const std::size_t size = whole->bytes.size();
    // The limit is inclusive: a file of exactly `size` bytes fits, and one byte less is too
    // little. The smaller limits, down to zero, must give the same verdict.
    const struct {
        std::size_t limit;
        bool overLimit;
    } cases[] = {{size, false}, {size - 1, true}, {size / 3, true}, {0, true}};
    for (const auto& limited : cases) {
        const auto encoding = encodeHeicWithin(image, 40, limited.limit, 2);
        // Going over the limit is still a result with a value, not an empty optional.
        ASSERT_TRUE(encoding.has_value()) << limited.limit;
        EXPECT_EQ(encoding->overLimit, limited.overLimit) << limited.limit;
        if (!encoding->overLimit) {
            EXPECT_EQ(encoding->bytes, whole->bytes);
        }
    }
}


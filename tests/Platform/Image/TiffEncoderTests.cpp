#include "Platform/Image/ImageEncoder.h"

#include "ImageToolHelpers.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace imagetest;

namespace {

// PIL's reading of the tags that tell a reader how to undo the compression and what the fourth sample is.
std::string tiffTagsOf(const std::filesystem::path& path)
{
    return runPython("import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                     "print(im.info.get('compression'), im.tag_v2.get(317), tuple(im.tag_v2.get(338, ())),"
                     " len(im.tag_v2.get(273)))\n",
                     shellQuoted(path))
        .output;
}

struct TiffCase {
    const char* name;
    int width;
    int height;
    PixelLayout layout;
    const char* expectedTags; // compression, predictor, extra samples, strip count
};

std::ostream& operator<<(std::ostream& out, const TiffCase& tiff)
{
    return out << tiff.name;
}

class EncodedTiff : public testing::TestWithParam<TiffCase> {};

// Deflate with the horizontal predictor, alpha marked as unassociated, and rows in strips of about 256 KB that
// are compressed in parallel batches: the file must still read back exactly.
TEST_P(EncodedTiff, DeclaresItsCompressionAndReadsBackExactly)
{
    const TiffCase& tiff = GetParam();
    TemporaryDirectory folder;
    const Bitmap image = photoLikeBitmap(tiff.width, tiff.height, tiff.layout);
    const auto encoded = encodeImage(image, UniformType::tiff);
    ASSERT_TRUE(encoded.has_value());
    writeBytes(folder / "image.tiff", *encoded);
    EXPECT_EQ(tiffTagsOf(folder / "image.tiff"), tiff.expectedTags);
    const auto decoded = decodeWithPil(folder / "image.tiff");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, tiff.width);
    EXPECT_EQ(decoded->height, tiff.height);
    EXPECT_TRUE(decoded->rgba == asRgba(image)) << "pixels differ";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodedTiff,
    testing::Values(TiffCase{"rgb_one_strip", 24, 16, PixelLayout::rgb8, "tiff_adobe_deflate 2 () 1\n"},
                    TiffCase{"rgba_one_strip", 24, 16, PixelLayout::rgba8, "tiff_adobe_deflate 2 (2,) 1\n"},
                    // 873 rows of 300 bytes fill a strip; 69 strips take two batches.
                    TiffCase{"rgb_two_batches", 100, 60000, PixelLayout::rgb8, "tiff_adobe_deflate 2 () 69\n"},
                    // A row larger than a strip makes a strip of its own.
                    TiffCase{"rgba_rows_wider_than_a_strip", 70000, 3, PixelLayout::rgba8,
                             "tiff_adobe_deflate 2 (2,) 3\n"}),
    [](const testing::TestParamInfo<TiffCase>& info) { return std::string(info.param.name); });

} // namespace

// A limit below the file's size stops the encoding; one at or above it gives the very file encodeImage writes.
TEST(TiffEncoding, StopsOnlyWhenTheFileIsCertainToExceedTheLimit)
{
    const Bitmap image = photoLikeBitmap(900, 1200, PixelLayout::rgb8);
    const auto whole = encodeImage(image, UniformType::tiff);
    ASSERT_TRUE(whole);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1000}, whole->size() / 2, whole->size() - 1}) {
        const auto limited = encodeImageWithin(image, UniformType::tiff, std::nullopt, limit);
        ASSERT_TRUE(limited) << limit;
        EXPECT_TRUE(limited->overLimit) << limit;
    }
    for (std::size_t limit : {whole->size(), whole->size() * 2}) {
        const auto limited = encodeImageWithin(image, UniformType::tiff, std::nullopt, limit);
        ASSERT_TRUE(limited) << limit;
        EXPECT_FALSE(limited->overLimit) << limit;
        EXPECT_EQ(limited->bytes, *whole) << limit;
    }
}

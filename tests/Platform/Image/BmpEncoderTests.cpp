/*
 * Encodes a 5x3 picture as BMP and reads the result byte by byte, so that header fields, row
 * order, channel order and padding are checked against known numbers. Each table row names a pixel
 * layout, with or without a colour profile, and the header it should lead to. u32At and u16At read
 * the little-endian fields and do not check the offset, so the test first asserts that there are
 * at least 54 bytes.
 */
#include "Platform/Image/ImageEncoder.h"

#include "ImageToolHelpers.h"

#include <gtest/gtest.h>

using namespace imagetest;

namespace {

uint32_t u32At(const std::vector<uint8_t>& bytes, std::size_t offset)
{
    // Each byte is widened to unsigned first, since shifting a byte of 128 or more by 24 as an int
    // would reach the sign bit.
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16
           | uint32_t{bytes[offset + 3]} << 24;
}

uint16_t u16At(const std::vector<uint8_t>& bytes, std::size_t offset)
{
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

struct BmpLayoutCase {
    const char* name;
    PixelLayout layout;
    bool withProfile;
    uint32_t headerSize;
    uint16_t bitsPerPixel;
    uint32_t compression; // 0 plain RGB, 3 bitfields
    uint32_t rowStride;   // for a 5-pixel-wide image
};

std::ostream& operator<<(std::ostream& out, const BmpLayoutCase& layout)
{
    return out << layout.name;
}

class BmpLayout : public testing::TestWithParam<BmpLayoutCase> {};

// Five pixels of 3 bytes make 15, padded to 16; of 4 bytes, 20 needs no padding.
TEST_P(BmpLayout, HasTheHeaderAndRowPaddingReadersExpect)
{
    const BmpLayoutCase& expected = GetParam();
    Bitmap image = photoLikeBitmap(5, 3, expected.layout);
    if (expected.withProfile) {
        image.iccProfile.assign(200, 0);
        // Profile numbers are big-endian, so the last of the four size bytes holds the 200.
        image.iccProfile[3] = 200; // declared size
        std::copy_n("RGB ", 4, image.iccProfile.begin() + 16);
        std::copy_n("acsp", 4, image.iccProfile.begin() + 36);
    }
    const auto bytes = encodeImage(image, UniformType::bmp);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(bytes->size(), 54u);
    EXPECT_EQ(bytes->at(0), 'B');
    EXPECT_EQ(bytes->at(1), 'M');
    EXPECT_EQ(u32At(*bytes, 2), bytes->size());
    const uint32_t pixelOffset = u32At(*bytes, 10);
    EXPECT_EQ(pixelOffset, 14 + expected.headerSize);
    EXPECT_EQ(u32At(*bytes, 14), expected.headerSize);
    EXPECT_EQ(static_cast<int32_t>(u32At(*bytes, 18)), 5);
    EXPECT_EQ(static_cast<int32_t>(u32At(*bytes, 22)), 3); // positive height: bottom row first
    EXPECT_EQ(u16At(*bytes, 28), expected.bitsPerPixel);
    EXPECT_EQ(u32At(*bytes, 30), expected.compression);
    EXPECT_EQ(u32At(*bytes, 34), expected.rowStride * 3);
    const std::size_t profileSize = expected.withProfile ? 200 : 0;
    // With a profile and rgb8 this is 138 + 48 + 200 = 386: headers, pixels, then the profile at
    // the end.
    EXPECT_EQ(bytes->size(), pixelOffset + expected.rowStride * 3 + profileSize);

    // The first stored row is the image's last, in blue-green-red order.
    const std::size_t channels = image.channels();
    const uint8_t* lastRow = image.pixels.data() + 2 * image.rowBytes();
    EXPECT_EQ(bytes->at(pixelOffset + 0), lastRow[2]);
    EXPECT_EQ(bytes->at(pixelOffset + 1), lastRow[1]);
    EXPECT_EQ(bytes->at(pixelOffset + 2), lastRow[0]);
    if (channels == 4) {
        EXPECT_EQ(bytes->at(pixelOffset + 3), lastRow[3]);
        // Read as a little-endian number, this mask covers the third byte stored, which matches
        // the blue-green-red order checked above.
        EXPECT_EQ(u32At(*bytes, 54), 0x00FF0000u); // red mask
        EXPECT_EQ(u32At(*bytes, 66), 0xFF000000u); // alpha mask
    } else {
        EXPECT_EQ(bytes->at(pixelOffset + 15), 0) << "row padding is zero";
    }
    if (expected.withProfile) {
        EXPECT_EQ(u32At(*bytes, 14 + 56), 0x4D424544u); // embedded profile
        // The profile's position counts from the start of the info header at byte 14, not from the
        // start of the file: 124 + 48 = 172, which is byte 186.
        EXPECT_EQ(u32At(*bytes, 14 + 112), expected.headerSize + expected.rowStride * 3);
        EXPECT_EQ(u32At(*bytes, 14 + 116), 200u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BmpLayout,
    testing::Values(BmpLayoutCase{"rgb", PixelLayout::rgb8, false, 40, 24, 0, 16},
                    BmpLayoutCase{"rgba", PixelLayout::rgba8, false, 124, 32, 3, 20},
                    BmpLayoutCase{"rgb_with_profile", PixelLayout::rgb8, true, 124, 24, 0, 16},
                    BmpLayoutCase{"rgba_with_profile", PixelLayout::rgba8, true, 124, 32, 3, 20}),
    [](const testing::TestParamInfo<BmpLayoutCase>& info) { return std::string(info.param.name); });

} // namespace

#include "Platform/Image/Orientation.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {
// Where stored pixel (x, y) of a w by h picture appears upright, by the definitions of the EXIF orientation tag:
// which side the stored top row and left column become.
std::pair<int, int> uprightPosition(int tag, int x, int y, int w, int h)
{
    switch (tag) {
    case 2: return {w - 1 - x, y};         // top row stays on top, left column goes right
    case 3: return {w - 1 - x, h - 1 - y}; // top row at the bottom, left column on the right
    case 4: return {x, h - 1 - y};         // top row at the bottom, left column stays left
    case 5: return {y, x};                 // top row becomes the left column, left column the top row
    case 6: return {h - 1 - y, x};         // top row becomes the right column, left column the top row
    case 7: return {h - 1 - y, w - 1 - x}; // top row becomes the right column, left column the bottom row
    case 8: return {y, w - 1 - x};         // top row becomes the left column, left column the bottom row
    default: return {x, y};
    }
}

class OrientedRowWriting : public ::testing::TestWithParam<std::tuple<int, PixelLayout, int>> {};

TEST_P(OrientedRowWriting, PutsEveryStoredPixelWhereTheTagSays)
{
    const auto [tag, layout, bandRows] = GetParam();
    Bitmap stored;
    stored.width = 7;
    stored.height = 5;
    stored.layout = layout;
    stored.pixels.resize(stored.rowBytes() * stored.height);
    for (std::size_t at = 0; at < stored.pixels.size(); ++at)
        stored.pixels[at] = static_cast<uint8_t>(at * 7 + 3);

    Bitmap upright;
    OrientedRowWriter writer(upright, stored.width, stored.height, layout, orientationFromTag(tag));
    for (int32_t row = 0; row < stored.height; row += bandRows)
        writer.writeRows(row, std::min(bandRows, stored.height - row), stored.pixels.data() + row * stored.rowBytes(),
                         stored.rowBytes());

    ASSERT_EQ(upright.width, tag >= 5 ? 5 : 7);
    ASSERT_EQ(upright.height, tag >= 5 ? 7 : 5);
    ASSERT_EQ(upright.pixels.size(), stored.pixels.size());
    const std::size_t channels = stored.channels();
    for (int y = 0; y < stored.height; ++y)
        for (int x = 0; x < stored.width; ++x) {
            const auto [u, v] = uprightPosition(tag, x, y, stored.width, stored.height);
            for (std::size_t channel = 0; channel < channels; ++channel)
                ASSERT_EQ(upright.pixels[(std::size_t(v) * upright.width + u) * channels + channel],
                          stored.pixels[(std::size_t(y) * stored.width + x) * channels + channel])
                    << "stored (" << x << ", " << y << ")";
        }
    EXPECT_EQ(orientBitmap(stored, orientationFromTag(tag)).pixels, upright.pixels);
}

INSTANTIATE_TEST_SUITE_P(EveryTagLayoutAndBand, OrientedRowWriting,
                         ::testing::Combine(::testing::Range(1, 9),
                                            ::testing::Values(PixelLayout::rgb8, PixelLayout::rgba8),
                                            ::testing::Values(1, 2, 5)),
                         [](const auto& info) {
                             return "Tag" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == PixelLayout::rgb8 ? "Rgb" : "Rgba") + "Band" +
                                    std::to_string(std::get<2>(info.param));
                         });

TEST(OrientationTag, OutsideOneToEightCountsAsUpright)
{
    EXPECT_EQ(orientationFromTag(0), Orientation::up);
    EXPECT_EQ(orientationFromTag(9), Orientation::up);
    EXPECT_EQ(orientationFromTag(65535), Orientation::up);
}
} // namespace

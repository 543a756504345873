#include "Platform/Image/HeifTileForecast.h"

#include "ImageToolHelpers.h"

#include <gtest/gtest.h>

namespace {

// Four 16-pixel tiles across: flat, noise, thin stripes, flat again.
Bitmap tilesOfDifferentDetail()
{
    Bitmap image = imagetest::flatBitmap(64, 16, PixelLayout::rgb8, {90, 120, 150});
    uint32_t noise = 7;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            uint8_t* pixel = image.pixels.data() + (static_cast<std::size_t>(y) * 64 + x) * 3;
            if (x >= 16 && x < 32) {
                noise = noise * 1103515245u + 12345u;
                pixel[1] = static_cast<uint8_t>(noise >> 24);
            } else if (x >= 32 && x < 48) {
                pixel[1] = x % 3 == 0 ? 200 : 40;
            }
        }
    }
    return image;
}

} // namespace

TEST(HeifTileForecast, RanksTilesByTheirDetailBeforeAnyIsEncoded)
{
    const HeifTileForecast forecast(tilesOfDifferentDetail(), 4, 1, 16, 16);
    EXPECT_EQ(forecast.largestFirst(), (std::vector<int>{1, 2, 0, 3}));
}

TEST(HeifTileForecast, RanksByCodedSizeOnceKnownKeepingUnreachedTilesComparable)
{
    HeifTileForecast forecast(tilesOfDifferentDetail(), 4, 1, 16, 16);
    // The stripes coded larger than the noise; the flat tiles were not reached.
    forecast.observe({std::nullopt, 1000, 3000, std::nullopt});
    EXPECT_EQ(forecast.largestFirst(), (std::vector<int>{2, 1, 0, 3}));
    // Sizes scale onto the weights the reached tiles had: their sum is kept, so unreached tiles still compare.
    EXPECT_DOUBLE_EQ(forecast.weight(1) * 3, forecast.weight(2));
    EXPECT_LT(forecast.weight(0), forecast.weight(1));
}

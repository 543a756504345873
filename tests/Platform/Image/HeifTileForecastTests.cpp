/*
 * Checks how HeifTileForecast predicts the coded size of a tile from the tile's detail and the
 * sizes recorded so far. The tests build a forecast over a small four-tile picture, record made-up
 * sizes, and compare the predictions with values worked out by hand.
 */
#include "Platform/Image/HeifTileForecast.h"

#include "ImageToolHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace {

// Four 16-pixel tiles across: flat, noise, thin stripes, flat again.
Bitmap tilesOfDifferentDetail()
{
    Bitmap image = imagetest::flatBitmap(64, 16, PixelLayout::rgb8, {90, 120, 150});
    // A fixed start value makes the noise, and so the tile's detail, the same on every run.
    uint32_t noise = 7;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            uint8_t* pixel = image.pixels.data() + (static_cast<std::size_t>(y) * 64 + x) * 3;
            if (x >= 16 && x < 32) {
                noise = noise * 1103515245u + 12345u;
                pixel[1] = static_cast<uint8_t>(noise >> 24);
            } else if (x >= 32 && x < 48) {
                // Every third column is bright, as at x = 33 and 36. Only the green channel varies
                // in either detailed tile.
                pixel[1] = x % 3 == 0 ? 200 : 40;
            }
        }
    }
    return image;
}

const HeifTileGrid fourAcross{{64, 16, 4, 1}, 16, 16};

} // namespace

TEST(HeifTileForecast, KnowsNoSizeBeforeATileIsCodedAndRanksTilesByDetail)
{
    const HeifTileForecast forecast(tilesOfDifferentDetail(), fourAcross);
    for (int tile = 0; tile < 4; ++tile) {
        EXPECT_FALSE(forecast.expectedSize(tile, 30));
    }
    EXPECT_GT(forecast.detail(1), forecast.detail(2));
    EXPECT_GT(forecast.detail(2), forecast.detail(0));
    EXPECT_EQ(forecast.detail(0), forecast.detail(3));
}

TEST(HeifTileForecast, ExpectsANeverCodedTileInProportionToItsDetail)
{
    HeifTileForecast forecast(tilesOfDifferentDetail(), fourAcross);
    // record takes the setting before the tile, while expectedSize takes the tile before the
    // setting.
    forecast.record(30, 1, 1000);
    EXPECT_EQ(forecast.expectedSize(1, 30), 1000);
    EXPECT_NEAR(*forecast.expectedSize(2, 30), 1000 * forecast.detail(2) / forecast.detail(1), 1e-6);
}

TEST(HeifTileForecast, ScalesTilesFromOtherSettingsAsTheTilesCodedAtBothDid)
{
    HeifTileForecast forecast(tilesOfDifferentDetail(), fourAcross);
    for (auto [tile, size] : {std::pair{0, 100}, {1, 1000}, {2, 500}, {3, 100}}) {
        forecast.record(30, tile, size);
    }
    // Six steps up, the tiles coded at both settings came out at half their size.
    forecast.record(36, 1, 500);
    forecast.record(36, 2, 250);
    // Tiles 1 and 2 shrank from 1500 to 750 together, so tile 0 goes from 100 to 50. Setting 33 is
    // halfway there and takes half the change on a logarithmic scale: 100 / √2, about 70.7.
    EXPECT_NEAR(*forecast.expectedSize(0, 36), 50, 1e-6);
    EXPECT_NEAR(*forecast.expectedSize(3, 33), 100 / std::sqrt(2.0), 1e-6);

    // A setting whose own tiles came out larger than expected expects more of its others.
    const double before = *forecast.expectedSize(2, 33);
    // Tile 1 would be expected at about 707 here, so recording 900 must raise the forecast for
    // tile 2.
    forecast.record(33, 1, 900);
    EXPECT_GT(*forecast.expectedSize(2, 33), before);
}

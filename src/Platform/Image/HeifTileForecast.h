#pragma once

#include "Platform/Image/Bitmap.h"

#include <cstddef>
#include <optional>
#include <vector>

// What a grid's tiles are expected to cost, relative to each other. Before any is encoded, a tile's weight is its
// detail (how much neighbouring pixels differ); once encodings have been made, its coded size at the latest one
// that reached it. Sizes at one quality are taken to scale together, so the weights of the tiles an encoding
// reached and of those it did not stay comparable.
class HeifTileForecast {
public:
    // Tiles of `tileWidth` × `tileHeight` pixels, `columns` across, row by row, over an RGB(A) bitmap.
    HeifTileForecast(const Bitmap& image, int columns, int rows, int tileWidth, int tileHeight);

    // The tiles from the most to the least expected to cost.
    std::vector<int> largestFirst() const;

    double weight(int tile) const { return m_weights[static_cast<std::size_t>(tile)]; }

    // Takes in the coded sizes of the tiles one encoding reached (nothing for those it did not).
    void observe(const std::vector<std::optional<std::size_t>>& codedSizes);

private:
    std::vector<double> m_weights;
};

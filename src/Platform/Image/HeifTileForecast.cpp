#include "Platform/Image/HeifTileForecast.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace {

// Detail is sampled on every fourth pixel of every fourth row: enough to rank tiles, a few milliseconds on a
// 20-megapixel photo.
constexpr int sampleStep = 4;

// The summed green differences to the right and downward neighbours of the sampled pixels in one area. Green
// carries most of the luma x265 spends its bits on.
double detailOf(const Bitmap& image, int left, int top, int right, int bottom)
{
    const std::size_t channels = image.channels();
    const std::size_t rowBytes = image.rowBytes();
    double detail = 0;
    for (int y = top; y + 1 < bottom; y += sampleStep) {
        const uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * rowBytes;
        const uint8_t* below = row + rowBytes;
        for (int x = left; x + 1 < right; x += sampleStep) {
            const std::size_t green = static_cast<std::size_t>(x) * channels + 1;
            detail += std::abs(row[green + channels] - row[green]) + std::abs(below[green] - row[green]);
        }
    }
    return detail;
}

} // namespace

HeifTileForecast::HeifTileForecast(const Bitmap& image, int columns, int rows, int tileWidth, int tileHeight)
{
    m_weights.reserve(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const int left = column * tileWidth;
            const int top = row * tileHeight;
            // Even a flat tile costs its headers and some bits.
            m_weights.push_back(1 + detailOf(image, left, top, std::min(left + tileWidth, image.width),
                                             std::min(top + tileHeight, image.height)));
        }
    }
}

std::vector<int> HeifTileForecast::largestFirst() const
{
    std::vector<int> order(m_weights.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return weight(a) > weight(b); });
    return order;
}

void HeifTileForecast::observe(const std::vector<std::optional<std::size_t>>& codedSizes)
{
    // The reached tiles' sizes are brought to the weights' scale, so that the others' weights still compare.
    double reachedBytes = 0;
    double reachedWeight = 0;
    for (std::size_t tile = 0; tile < codedSizes.size() && tile < m_weights.size(); ++tile) {
        if (codedSizes[tile]) {
            reachedBytes += static_cast<double>(*codedSizes[tile]);
            reachedWeight += m_weights[tile];
        }
    }
    if (reachedBytes <= 0) {
        return;
    }
    const double weightPerByte = reachedWeight / reachedBytes;
    for (std::size_t tile = 0; tile < codedSizes.size() && tile < m_weights.size(); ++tile) {
        if (codedSizes[tile]) {
            m_weights[tile] = std::max(1.0, static_cast<double>(*codedSizes[tile])) * weightPerByte;
        }
    }
}

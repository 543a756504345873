#include "Platform/Image/HeifTileForecast.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Detail is sampled on every fourth pixel of every fourth row: enough to rank tiles, a few milliseconds on a
// 20-megapixel photo.
constexpr int sampleStep = 4;

// x265's rate factor acts on its quantiser, six steps of which halve the bits, roughly: the step ratio until two
// settings have been compared.
const double usualStepRatio = std::exp2(-1.0 / 6);

// The summed green differences to the right and downward neighbours of the sampled pixels in one area. Green
// carries most of the luma x265 spends its bits on. Even a flat area costs its headers and some bits.
double detailOf(const Bitmap& image, int left, int top, int right, int bottom)
{
    const std::size_t channels = image.channels();
    const std::size_t rowBytes = image.rowBytes();
    double detail = 1;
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

HeifTileForecast::HeifTileForecast(const Bitmap& image, const HeifTileGrid& grid)
    : m_stepRatio(usualStepRatio)
{
    for (int tile = 0; tile < grid.tileCount(); ++tile) {
        const int left = grid.tileLeft(tile);
        const int top = grid.tileTop(tile);
        m_detail.push_back(detailOf(image, left, top, std::min(left + grid.tileWidth, image.width),
                                    std::min(top + grid.tileHeight, image.height)));
    }
}

void HeifTileForecast::record(int setting, int tile, std::size_t codedSize)
{
    const auto index = static_cast<std::size_t>(tile);
    CodedAtSetting& coded = m_coded[setting];
    coded.sizes.resize(m_detail.size());
    if (coded.sizes.at(index)) {
        return;
    }
    coded.sizes[index] = codedSize;
    coded.bytes += static_cast<double>(codedSize);
    coded.detail += m_detail[index];
    m_stepRatio = measuredStepRatio();
}

double HeifTileForecast::measuredStepRatio() const
{
    // A geometric mean over every two settings of the ratio of their common tiles' sizes, each pair weighted by
    // how many tiles and steps it spans.
    double logSum = 0;
    double weightSum = 0;
    for (auto low = m_coded.begin(); low != m_coded.end(); ++low) {
        for (auto high = std::next(low); high != m_coded.end(); ++high) {
            double lowBytes = 0;
            double highBytes = 0;
            int common = 0;
            for (std::size_t tile = 0; tile < m_detail.size(); ++tile) {
                const std::optional<std::size_t>& lowSize = low->second.sizes[tile];
                const std::optional<std::size_t>& highSize = high->second.sizes[tile];
                if (lowSize && highSize) {
                    lowBytes += static_cast<double>(*lowSize);
                    highBytes += static_cast<double>(*highSize);
                    ++common;
                }
            }
            if (common == 0 || lowBytes <= 0 || highBytes <= 0) {
                continue;
            }
            const int steps = high->first - low->first;
            const double weight = common * steps;
            logSum += weight * std::log(highBytes / lowBytes) / steps;
            weightSum += weight;
        }
    }
    if (weightSum <= 0) {
        return usualStepRatio;
    }
    return std::clamp(std::exp(logSum / weightSum), 0.5, 1.0);
}

std::optional<double> HeifTileForecast::fromOtherSettings(int tile, int setting) const
{
    const auto index = static_cast<std::size_t>(tile);
    const auto scaledFrom = [&](int from, double bytes) { return bytes * std::pow(m_stepRatio, setting - from); };
    const auto nearer = [&](int other, const std::optional<int>& than) {
        return !than || std::abs(other - setting) < std::abs(*than - setting);
    };
    // The nearest other setting this tile was coded at.
    std::optional<int> nearest;
    for (const auto& [other, coded] : m_coded) {
        if (other != setting && coded.sizes[index] && nearer(other, nearest)) {
            nearest = other;
        }
    }
    if (nearest) {
        return scaledFrom(*nearest, static_cast<double>(*m_coded.at(*nearest).sizes[index]));
    }
    // Never coded: by detail, at the nearest setting where tiles were.
    for (const auto& [other, coded] : m_coded) {
        if (coded.detail > 0 && nearer(other, nearest)) {
            nearest = other;
        }
    }
    if (!nearest) {
        return std::nullopt;
    }
    const CodedAtSetting& coded = m_coded.at(*nearest);
    return scaledFrom(*nearest, coded.bytes / coded.detail * m_detail[index]);
}

std::optional<double> HeifTileForecast::expectedSize(int tile, int setting) const
{
    const auto found = m_coded.find(setting);
    if (found != m_coded.end() && found->second.sizes[static_cast<std::size_t>(tile)]) {
        return static_cast<double>(*found->second.sizes[static_cast<std::size_t>(tile)]);
    }
    std::optional<double> expected = fromOtherSettings(tile, setting);
    if (!expected || found == m_coded.end()) {
        return expected;
    }
    // How this setting's coded tiles compared with what was expected of them.
    double expectedOfCoded = 0;
    for (std::size_t other = 0; other < found->second.sizes.size(); ++other) {
        if (found->second.sizes[other]) {
            expectedOfCoded += fromOtherSettings(static_cast<int>(other), setting).value_or(0);
        }
    }
    return expectedOfCoded > 0 ? *expected * found->second.bytes / expectedOfCoded : expected;
}

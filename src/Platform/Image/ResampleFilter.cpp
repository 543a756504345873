/*
 * Builds the table of Lanczos-3 weights for one axis. For each output pixel it finds the source
 * pixels under the kernel, weighs them, trims near-zero ends and appends the normalised rest to
 * one shared weight array, which `offset`, `first` and `count` index.
 */
#include "Platform/Image/ResampleFilter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double lobes = 3.0;

double lanczos3(double x)
{
    x = std::abs(x);
    // The formula below is zero over zero at the centre, so its limit is returned instead.
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= lobes) {
        return 0.0;
    }
    const double pi = std::numbers::pi;
    return lobes * std::sin(pi * x) * std::sin(pi * x / lobes) / (pi * pi * x * x);
}

} // namespace

ResampleFilter ResampleFilter::lanczos3(int32_t sourceSize, int32_t outputSize, double scale)
{
    const double stretch = std::max(1.0, 1.0 / scale);
    const double support = lobes * stretch;
    ResampleFilter filter;
    filter.first.resize(static_cast<std::size_t>(outputSize));
    filter.count.resize(static_cast<std::size_t>(outputSize));
    filter.offset.resize(static_cast<std::size_t>(outputSize));
    // A window 2 * support wide covers at most that many pixel centres plus one, so the appends
    // below never reallocate.
    filter.weights.reserve(static_cast<std::size_t>(outputSize) * static_cast<std::size_t>(std::ceil(2 * support) + 1));
    std::vector<double> taps;
    for (int32_t i = 0; i < outputSize; ++i) {
        // Pixel centres sit at half-integers in both grids.
        const double centre = (i + 0.5) / scale;
        // At scale 0.5, output pixel 10 has centre 21 and support 6, so it reads source pixels 15
        // to 26.
        const auto low = static_cast<int32_t>(std::max(0.0, std::ceil(centre - support - 0.5)));
        const auto high = static_cast<int32_t>(std::min<double>(sourceSize - 1, std::floor(centre + support - 0.5)));
        taps.clear();
        double sum = 0.0;
        for (int32_t j = low; j <= high; ++j) {
            const double weight = ::lanczos3((j + 0.5 - centre) / stretch);
            taps.push_back(weight);
            sum += weight;
        }
        // Taps that land on the filter's zeros (at whole-pixel distances when not shrinking) only cost time.
        std::size_t begin = 0;
        std::size_t end = taps.size();
        // At scale 1, pixel 10 gathers taps 7 to 13 and keeps only tap 10.
        while (begin < end && std::abs(taps[begin]) < 1e-7) {
            ++begin;
        }
        while (end > begin && std::abs(taps[end - 1]) < 1e-7) {
            --end;
        }
        // The tail goes first, because erasing the front would shift `end`.
        taps.erase(taps.begin() + static_cast<std::ptrdiff_t>(end), taps.end());
        taps.erase(taps.begin(), taps.begin() + static_cast<std::ptrdiff_t>(begin));
        filter.first[i] = low + static_cast<int32_t>(begin);
        filter.offset[i] = filter.weights.size();
        if (taps.empty() || std::abs(sum) < 1e-9) {
            // Cannot happen for a centre inside the source, but a nearest-pixel answer is the safe fallback.
            filter.first[i] = std::clamp(static_cast<int32_t>(centre), 0, sourceSize - 1);
            filter.count[i] = 1;
            filter.weights.push_back(1.0f);
        } else {
            filter.count[i] = static_cast<int32_t>(taps.size());
            for (double weight : taps) {
                // Dividing by the sum also makes up for taps cut off at the picture's edges.
                filter.weights.push_back(static_cast<float>(weight / sum));
            }
        }
        filter.widest = std::max(filter.widest, filter.count[i]);
    }
    return filter;
}

#include "Platform/Image/LossyQuality.h"

#include <algorithm>
#include <cmath>

int lossyQualityPercent(std::optional<float> quality)
{
    constexpr int defaultPercent = 75;
    if (!quality) {
        return defaultPercent;
    }
    // Comparisons with NaN are false, so it falls through to the lowest quality.
    const double fraction = *quality >= 0.0f ? std::min(static_cast<double>(*quality), 1.0) : 0.0;
    return std::clamp(static_cast<int>(std::lround(fraction * 100.0)), 1, 100);
}

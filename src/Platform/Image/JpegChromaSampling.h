#pragma once

// The chroma resolution of the JPEG files we write: a quarter (4:2:0, half as wide and half as high as luma), or
// full (4:4:4). Fine quantisation keeps edges that quartered chroma would smear (red text on white turns pink at
// its edges), so from quality 90 on chroma keeps its full resolution, as common encoders do.
enum class ChromaSampling { quarter, full };

inline constexpr ChromaSampling chromaSamplingFor(int qualityPercent)
{
    return qualityPercent >= 90 ? ChromaSampling::full : ChromaSampling::quarter;
}

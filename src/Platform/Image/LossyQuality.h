#pragma once

#include <optional>

// Lossy encoders take an integer quality from 1 to 100. A quality of 0...1 maps onto it by rounding, so 0.95 is 95
// and not 94; values outside 0...1 are clamped and NaN counts as 0, which gives the lowest quality, 1.
// No quality at all means the encoders' customary default of 75.
int lossyQualityPercent(std::optional<float> quality);

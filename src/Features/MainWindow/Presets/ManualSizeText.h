#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// Text rules of the compression card: the manual-size field and the quality percentage.

// The whole number in `text`: an optional single leading '+' or '-', then one or more ASCII digits and nothing
// else, within the signed 64-bit range. Nothing for any other text (blanks, separators, a lone sign, empty).
std::optional<int64_t> parseManualKilobytes(const QString& text);

// Plain decimal digits, with a leading '-' for a negative value and no grouping.
QString manualKilobytesText(int64_t kilobytes);

// The quality as a whole percentage, truncated toward zero (0.57 is 56). A quality that only a damaged stored preset
// could carry (NaN, infinite, beyond the 64-bit range) is clamped, never trusted.
int64_t qualityPercent(double qualityFactor);

// A whole percentage followed by "%", with no blank: "80%".
QString percentText(int64_t percent);

// The quality's percentage as shown: qualityPercent() followed by "%".
QString qualityPercentText(double qualityFactor);

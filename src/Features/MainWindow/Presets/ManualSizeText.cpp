/*
 * Converts sizes and percentages to and from text, independent of locale and without overflowing
 * at the ends of the 64-bit range. Malformed input yields no value when parsing, whereas an
 * out-of-range quality is brought to a usable number.
 */
#include "Features/MainWindow/Presets/ManualSizeText.h"

#include <cmath>
#include <limits>

std::optional<int64_t> parseManualKilobytes(const QString& text)
{
    qsizetype index = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        index = 1;
    }
    // Covers both empty text (0 of 0) and a lone sign (1 of 1).
    if (index == text.size())
        return std::nullopt;

    // Accumulate toward the sign so the most negative value parses without overflowing on the way.
    int64_t value = 0;
    for (; index < text.size(); ++index) {
        const char16_t character = text[index].unicode();
        if (character < u'0' || character > u'9')
            return std::nullopt;
        const int digit = character - u'0';
        if (negative) {
            // The limit is tested before multiplying. With 922337203685477580 already read after a
            // minus, a digit 8 gives exactly the minimum and passes, while 9 is refused; the
            // positive branch stops after 7.
            if (value < (std::numeric_limits<int64_t>::min() + digit) / 10)
                return std::nullopt;
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
    }
    return value;
}

QString manualKilobytesText(int64_t kilobytes)
{
    return QString::number(static_cast<qlonglong>(kilobytes));
}

int64_t qualityPercent(double qualityFactor)
{
    const double hundredfold = qualityFactor * 100.0;
    int64_t percent = 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit the signed range.
    constexpr double limit = 9223372036854775808.0;
    // These tests must precede the cast, because converting NaN or an out-of-range double to an
    // integer is undefined. Exactly -2^63 fits, hence the strict comparison on that side.
    if (std::isnan(hundredfold))
        percent = 0;
    else if (hundredfold >= limit)
        percent = std::numeric_limits<int64_t>::max();
    else if (hundredfold < -limit)
        percent = std::numeric_limits<int64_t>::min();
    else
        percent = static_cast<int64_t>(std::trunc(hundredfold));
    return percent;
}

QString percentText(int64_t percent)
{
    return QString::number(static_cast<qlonglong>(percent)) + u'%';
}

QString qualityPercentText(double qualityFactor)
{
    return percentText(qualityPercent(qualityFactor));
}

#include "Features/MainWindow/Queue/ByteCountText.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

struct Unit {
    const char* name;
    int decimals;
};

constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
constexpr double unitStep = 1024.0;

// QString::number always writes the C locale's form, so the text does not follow the process locale.
QString decimalText(double value, int decimals)
{
    QString text = QString::number(value, 'f', decimals);
    if (text.contains(u'.')) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(u'.'))
            text.chop(1);
    }
    return text;
}

// `value` cut to `decimals` places in the direction asked for. A value a hair off a step through the division (a
// whole number of kilobytes that comes out as x.9999...) is taken as the step, so exact sizes stay exact.
double cut(double value, int decimals, ByteRounding rounding)
{
    const double scale = std::pow(10.0, decimals);
    const double scaled = value * scale;
    const double nearest = std::round(scaled);
    if (std::fabs(scaled - nearest) < 1e-9 * std::max(1.0, scaled))
        return nearest / scale;
    return (rounding == ByteRounding::down ? std::floor(scaled) : std::ceil(scaled)) / scale;
}

} // namespace

QString fileStyleByteCount(int64_t bytes, ByteRounding rounding)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    // The magnitude as a double: exact enough for display, and it avoids negating the most negative value.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    if (magnitude < unitStep)
        return sign + QString::number(static_cast<qlonglong>(magnitude)) + (magnitude == 1.0 ? " byte" : " bytes");

    double value = magnitude / unitStep;
    for (std::size_t index = 0; index < units.size(); ++index) {
        const Unit& unit = units[index];
        const double shown = cut(value, unit.decimals, rounding);
        // Rounding up may reach a whole next unit ("1 MB", not "1024 KB").
        if (shown < unitStep || index + 1 == units.size())
            return sign + decimalText(shown, unit.decimals) + ' ' + unit.name;
        value /= unitStep;
    }
    return {};
}

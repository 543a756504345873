#include "Features/MainWindow/Queue/ByteCountText.h"

#include <array>
#include <cmath>

namespace {

struct Unit {
    const char* name;
    int decimals;
};

constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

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

} // namespace

QString fileStyleByteCount(int64_t bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    // The magnitude as a double: exact enough for display, and it avoids negating the most negative value.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    if (magnitude < 1000.0)
        return sign + QString::number(static_cast<qlonglong>(magnitude)) + (magnitude == 1.0 ? " byte" : " bytes");

    double value = magnitude / 1000.0;
    for (std::size_t index = 0; index < units.size(); ++index) {
        const Unit& unit = units[index];
        const double scale = std::pow(10.0, unit.decimals);
        const double rounded = std::round(value * scale) / scale;
        // A value that rounds up to 1000 reads better in the next unit ("1 MB", not "1000 KB").
        if (rounded < 1000.0 || index + 1 == units.size())
            return sign + decimalText(value, unit.decimals) + ' ' + unit.name;
        value /= 1000.0;
    }
    return {};
}

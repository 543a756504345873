#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>

// The contrast ratio of two colours as the accessibility guidelines define it: 1 for equal colours, 21 for black on
// white; 3 is the least that graphics need to be told from what lies around them.
inline double relativeLuminance(const QColor& colour)
{
    const auto linear = [](double channel) {
        return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The average colour of the round icon drawn in `area` of `image`, taken from a band just inside its edge, where the
// icon shows its disc alone, neither its edge's blend with the background nor its drawing in the middle.
inline QColor discColour(const QImage& image, const QRect& area)
{
    const QPointF centre = QRectF(area).center();
    const double radius = area.width() / 2.0;
    double red = 0, green = 0, blue = 0;
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const double distance = std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y()) / radius;
            if (distance < 0.8 || distance > 0.9)
                continue;
            const QColor pixel = image.pixelColor(x, y);
            red += pixel.redF();
            green += pixel.greenF();
            blue += pixel.blueF();
            ++count;
        }
    }
    if (count == 0)
        return {};
    return QColor::fromRgbF(static_cast<float>(red / count), static_cast<float>(green / count),
                            static_cast<float>(blue / count));
}

#pragma once

#include "Support/Contrast.h"

#include <QHash>
#include <QImage>
#include <QRect>

// The contrast of what is drawn in `area` of `shot` with the background it is drawn on, as a person sees it: the
// background is the area's most common colour, and the drawing is its pixel that stands out most from it, which is
// where a stroke of text covers a whole pixel.
inline double drawnContrast(const QImage& shot, const QRect& area)
{
    const QRect inside = area.intersected(shot.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[shot.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    int most = 0;
    for (auto count = counts.cbegin(); count != counts.cend(); ++count) {
        if (count.value() > most) {
            most = count.value();
            background = count.key();
        }
    }
    double contrast = 1.0;
    for (auto count = counts.cbegin(); count != counts.cend(); ++count)
        contrast = std::max(contrast, contrastRatio(QColor::fromRgb(count.key()), QColor::fromRgb(background)));
    return contrast;
}

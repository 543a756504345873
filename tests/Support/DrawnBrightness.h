#pragma once

#include <QImage>
#include <QWidget>

#include <algorithm>
#include <map>
#include <string>

// The brightest pixel of each visible widget of `Widget`'s kind in `window`, by `name(widget)`, as the window shows
// it: what a person sees of text and symbols against their background.
template <typename Widget, typename Name>
std::map<std::string, int> brightestDrawn(QWidget& window, Name name)
{
    const QImage shot = window.grab().toImage();
    std::map<std::string, int> brightest;
    for (Widget* widget : window.findChildren<Widget*>()) {
        if (!widget->isVisible())
            continue;
        const QRect area(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        int& value = brightest[name(*widget).toStdString()];
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                value = std::max(value, shot.pixelColor(x, y).lightness());
    }
    return brightest;
}

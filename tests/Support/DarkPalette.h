#pragma once

#include <QColor>
#include <QPalette>

// `light` switched to dark as a desktop switches it: dark window and fields, light text on them.
inline QPalette darkPalette(const QPalette& light)
{
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(30, 30, 32));
    dark.setColor(QPalette::WindowText, QColor(245, 245, 247));
    dark.setColor(QPalette::Text, QColor(245, 245, 247));
    dark.setColor(QPalette::Base, QColor(30, 30, 32));
    return dark;
}

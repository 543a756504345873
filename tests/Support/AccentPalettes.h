#pragma once

#include "Support/DarkPalette.h"

#include <QColor>
#include <QPalette>

#include <vector>

// A palette as a desktop may give it, named for test messages and screenshots.
struct NamedPalette {
    const char* what;
    QPalette palette;
};

// The palettes that text on an accent or a thumb must read on: the stock light one, a light one with a common
// light-blue accent, both switched to dark, and a common dark desktop palette (grey window, near-white text, mid-blue
// highlight).
inline std::vector<NamedPalette> accentPalettes(const QPalette& stock)
{
    QPalette lightBlue = stock;
    lightBlue.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    QPalette darkGrey = stock;
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button})
        darkGrey.setColor(role, QColor(0x35, 0x35, 0x35));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        darkGrey.setColor(role, QColor(0xfc, 0xfc, 0xfc));
    darkGrey.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    return {{"stock", stock},
            {"light-blue", lightBlue},
            {"dark", darkPalette(stock)},
            {"dark-light-blue", darkPalette(lightBlue)},
            {"dark-grey", darkGrey}};
}

/*
 * Builds fonts from the application's font, changing only size and weight, so the family follows
 * the application; textStyleFont() looks up a named style's size and leaves the rest to
 * systemFont().
 */
#include "UI/TextStyle.h"

#include "UI/Style.h"

#include <QGuiApplication>

namespace {

double sizeOf(TextStyle style)
{
    switch (style) {
    case TextStyle::title: return Style::titleSize;
    case TextStyle::title2: return Style::title2Size;
    case TextStyle::title3: return Style::title3Size;
    case TextStyle::headline: return Style::headlineSize;
    case TextStyle::body: return Style::bodySize;
    case TextStyle::subheadline: return Style::subheadlineSize;
    case TextStyle::caption: return Style::captionSize;
    case TextStyle::caption2: return Style::caption2Size;
    }
    // Reached only by a value outside the enumeration.
    return Style::bodySize;
}

} // namespace

QFont textStyleFont(TextStyle style, QFont::Weight weight)
{
    return systemFont(sizeOf(style), weight);
}

// The size is rounded to the nearest whole pixel: 12.4 gives 12 and 12.5 gives 13. It must be at
// least 0.5, as Qt refuses a pixel size of zero.
QFont systemFont(double size, QFont::Weight weight)
{
    QFont font = QGuiApplication::font();
    // Pixel sizes keep points and device-independent pixels equal whatever the screen's nominal DPI is.
    font.setPixelSize(static_cast<int>(size + 0.5));
    font.setWeight(weight);
    return font;
}

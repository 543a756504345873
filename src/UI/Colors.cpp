#include "UI/Colors.h"

#include "UI/Style.h"

namespace Colors {

namespace {

QColor pick(const QPalette& palette, QRgb light, QRgb dark)
{
    return QColor::fromRgb(isDark(palette) ? dark : light);
}

} // namespace

bool isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor systemBlue(const QPalette& palette) { return pick(palette, 0xff007aff, 0xff0a84ff); }
QColor systemIndigo(const QPalette& palette) { return pick(palette, 0xff5856d6, 0xff5e5ce6); }
QColor systemCyan(const QPalette& palette) { return pick(palette, 0xff32ade6, 0xff64d2ff); }
QColor systemGreen(const QPalette& palette) { return pick(palette, 0xff34c759, 0xff30d158); }
QColor systemOrange(const QPalette& palette) { return pick(palette, 0xffff9500, 0xffff9f0a); }

QColor accent(const QPalette& palette)
{
    return palette.color(QPalette::Highlight);
}

QColor primary(const QPalette& palette)
{
    return palette.color(QPalette::WindowText);
}

QColor secondary(const QPalette& palette)
{
    return withOpacity(primary(palette), Style::secondaryTextOpacity);
}

QColor tertiary(const QPalette& palette)
{
    return withOpacity(primary(palette), Style::tertiaryTextOpacity);
}

QColor foreground(const QPalette& palette, Foreground style)
{
    switch (style) {
    case Foreground::primary: return primary(palette);
    case Foreground::secondary: return secondary(palette);
    case Foreground::tertiary: return tertiary(palette);
    }
    return primary(palette);
}

QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

QColor white(double opacity) { return withOpacity(Qt::white, opacity); }
QColor black(double opacity) { return withOpacity(Qt::black, opacity); }

} // namespace Colors

/*
 * Works out the colours of the look from a palette and keeps text readable on it. Fixed colours
 * are picked by whether the window is light or dark, while text colours start from the palette's
 * own and pass through a contrast search. That search composites a candidate over its background,
 * measures the result, and strengthens the candidate step by step until it reaches the wanted
 * ratio.
 */
#include "UI/Colors.h"

#include "UI/Style.h"

#include <algorithm>
#include <cmath>

namespace Colors {

namespace {

QColor pick(const QPalette& palette, QRgb light, QRgb dark)
{
    // The QRgb overload of fromRgb ignores the alpha byte, so these colours are opaque.
    return QColor::fromRgb(isDark(palette) ? dark : light);
}

} // namespace

bool isDark(const QPalette& palette)
{
    // Lightness runs from 0 to 255, so 128 splits it in the middle: a window of grey 30 counts as
    // dark, one of grey 240 as light.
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
    return readableText(withOpacity(primary(palette), Style::secondaryTextOpacity), palette);
}

QColor tertiary(const QPalette& palette)
{
    return readableText(withOpacity(primary(palette), Style::tertiaryTextOpacity), palette);
}

QColor foreground(const QPalette& palette, Foreground style)
{
    switch (style) {
    case Foreground::primary: return primary(palette);
    case Foreground::secondary: return secondary(palette);
    case Foreground::tertiary: return tertiary(palette);
    case Foreground::accent: return readableText(accent(palette), palette);
    }
    // Reached only by a value outside the enumerators.
    return primary(palette);
}

QColor withOpacity(QColor color, double opacity)
{
    // Multiplying keeps translucency already there: a colour at 0.5 given opacity 0.5 ends at
    // 0.25.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

QColor white(double opacity) { return withOpacity(Qt::white, opacity); }
QColor black(double opacity) { return withOpacity(Qt::black, opacity); }

QColor mixed(const QColor& from, const QColor& to, float share)
{
    const auto mix = [share](float start, float end) { return start + (end - start) * share; };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                            mix(from.blueF(), to.blueF()), from.alphaF());
}

QColor over(const QColor& top, const QColor& bottom)
{
    const float alpha = top.alphaF();
    const auto channel = [alpha](float above, float below) { return above * alpha + below * (1 - alpha); };
    // The result is opaque, as fromRgbF defaults alpha to 1; white at 0.1 over black becomes a
    // grey of 0.1.
    return QColor::fromRgbF(channel(top.redF(), bottom.redF()), channel(top.greenF(), bottom.greenF()),
                            channel(top.blueF(), bottom.blueF()));
}

namespace {

double relativeLuminance(const QColor& colour)
{
    // Undoes the sRGB encoding, so that the weights apply to linear light. They add up to 1,
    // giving 0 for black and 1 for white.
    const auto linear = [](double channel) {
        return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// Small enough steps that a colour is not made much stronger than it needs to be.
constexpr float contrastStep = 0.02f;

} // namespace

double contrastRatio(const QColor& first, const QColor& second)
{
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    // Taking the larger luminance on top makes the order of the arguments irrelevant, and the 0.05
    // keeps the divisor above zero on black.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor withContrast(QColor color, const QColor& background, double minimum)
{
    const auto enough = [&](const QColor& candidate) {
        return contrastRatio(over(candidate, background), background) >= minimum;
    };
    // Opacity grows first because it keeps the hue. After this loop the colour either stands out
    // enough or is opaque.
    while (!enough(color) && color.alphaF() < 1)
        color.setAlphaF(std::min(1.0f, color.alphaF() + contrastStep));
    // Black and white give equal contrast on a background of this luminance.
    const QColor extreme = relativeLuminance(background) > 0.179 ? QColor(Qt::black) : QColor(Qt::white);
    // Each step mixes from this fixed start, so shares of 0.02, 0.04 and so on do not compound.
    // Even at the turning point of 0.179, black reaches 0.229 / 0.05, about 4.6 : 1. For a minimum
    // beyond reach, the loop ends with the last colour tried.
    const QColor start = color;
    for (float share = contrastStep; !enough(color) && share <= 1.0f; share += contrastStep)
        color = mixed(start, extreme, share);
    return color;
}

QColor faintestBackdrop(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    return isDark(palette) ? over(white(Style::materialSheenOpacity), window) : window;
}

QColor readableText(const QColor& color, const QPalette& palette)
{
    // Rows lie a little lighter or darker than what they are drawn on; the margin keeps text readable on them.
    return withContrast(color, faintestBackdrop(palette), Style::readableTextContrast);
}

} // namespace Colors

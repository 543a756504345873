/*
 * Works out the colours, border and shadow of an option from the palette, the style constants and
 * the state, and paints them. What concerns the selected fill comes from selectedColors():
 * textColor(), secondaryTextColor() and selectedFillColor() each call it afresh with the same
 * selectedFill, so for one palette the text and the fill belong together. Hovering acts through
 * State::hoverAmount(), which moves the shadow, and an unselected option's border, between resting
 * and hovered values. Nothing is stored between calls.
 */
#include "UI/SelectableOptionLook.h"

#include "UI/Colors.h"
#include "UI/HoverScale.h"
#include "UI/LiquidGlassCard.h"
#include "UI/ShapePaths.h"
#include "UI/SoftShadow.h"
#include "UI/Style.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <vector>

namespace {

using SelectedFill = SelectableOptionLook::SelectedFill;

// The selected fill's colour and the text drawn on it.
struct SelectedColors {
    QColor fill;
    QColor text;
    // Of the colours the fill shows, the one the text stands out least from.
    QColor nearestShade;
};

// The colours a selected fill of colour `fill` shows: the accent alone, or the gradient's two ends, its fainter end
// over the window.
std::vector<QColor> fillShades(SelectedFill kind, const QColor& fill, const QPalette& palette)
{
    if (kind == SelectedFill::accent)
        return {fill};
    // Contrast is measured against the colour as seen, so the faint end is first laid over the
    // window colour. Its opacity must match the gradient's end in paint(), or the check would
    // judge a colour that is not drawn.
    return {fill, Colors::over(Colors::withOpacity(fill, Style::optionGradientEndOpacity),
                               palette.color(QPalette::Window))};
}

QColor nearestShade(const QColor& text, const std::vector<QColor>& shades)
{
    // The lowest contrast wins. The list must not be empty, since the result of min_element is
    // dereferenced; fillShades() returns one or two colours.
    return *std::min_element(shades.begin(), shades.end(), [&](const QColor& first, const QColor& second) {
        return Colors::contrastRatio(text, first) < Colors::contrastRatio(text, second);
    });
}

// The worst shade decides: text with contrasts of 7 and 4 on the two ends is judged by the 4.
bool reads(const QColor& text, const std::vector<QColor>& shades)
{
    return Colors::contrastRatio(text, nearestShade(text, shades)) >= Style::readableTextContrast;
}

// Desktops pair their accent with a highlighted-text colour, yet a light accent under white text (or a dark one
// under black) does not read; nor does white on the mid blue of the cards.
SelectedColors selectedColors(SelectedFill kind, const QPalette& palette)
{
    const QColor fill = kind == SelectedFill::accent ? Colors::accent(palette) : Colors::systemBlue(palette);
    const QColor highlightedText = palette.color(QPalette::HighlightedText);
    const QColor opposite = highlightedText.lightness() >= 128 ? QColor(Qt::black) : QColor(Qt::white);
    const std::vector<QColor> shades = fillShades(kind, fill, palette);
    for (const QColor& text : {highlightedText, opposite}) {
        if (reads(text, shades))
            return {fill, text, nearestShade(text, shades)};
    }
    // Neither reads on a fill of middle brightness: the fill moves away from the highlighted-text colour.
    constexpr float step = 0.02f;
    QColor adjusted = fill;
    // Each round mixes from the original fill, not from the last result, so the shares 0.02, 0.04,
    // 0.06 are total amounts and do not compound. The shades are rebuilt each time because the
    // gradient's faint end changes with the fill. The cap on share ends the loop even if the text
    // still does not read.
    for (float share = step; !reads(highlightedText, fillShades(kind, adjusted, palette)) && share <= 1.0f;
         share += step)
        adjusted = Colors::mixed(fill, opposite, share);
    return {adjusted, highlightedText, nearestShade(highlightedText, fillShades(kind, adjusted, palette))};
}

} // namespace

SelectableOptionLook SelectableOptionLook::formatCard()
{
    return SelectableOptionLook{Style::optionCardCornerRadius, SelectedFill::blueGradient,
                                Style::optionCardSelectedBorderWidth, Style::optionCardRestingBorderOpacity, true};
}

SelectableOptionLook SelectableOptionLook::pill()
{
    return SelectableOptionLook{Style::optionPillCornerRadius, SelectedFill::accent, Style::optionBorderWidth,
                                Style::optionPillRestingBorderOpacity, false};
}

QColor SelectableOptionLook::textColor(const QPalette& palette, State state) const
{
    return state.selected ? selectedColors(selectedFill, palette).text : Colors::primary(palette);
}

QColor SelectableOptionLook::secondaryTextColor(const QPalette& palette, State state) const
{
    if (!state.selected)
        return Colors::secondary(palette);
    const SelectedColors selected = selectedColors(selectedFill, palette);
    // Lowering the opacity costs contrast, so the colour is made readable again, on the shade
    // where the main text stands out least.
    return Colors::withContrast(Colors::withOpacity(selected.text, Style::optionSelectedSubtitleOpacity),
                                selected.nearestShade, Style::readableTextContrast);
}

QColor SelectableOptionLook::selectedFillColor(const QPalette& palette) const
{
    return selectedColors(selectedFill, palette).fill;
}

QColor SelectableOptionLook::borderColor(State state) const
{
    if (state.selected)
        return Colors::white(Style::optionSelectedBorderOpacity);
    return Colors::white(hoverOpacity(restingBorderOpacity, Style::optionHoveredBorderOpacity, state.hoverAmount()));
}

double SelectableOptionLook::borderWidth(State state) const
{
    return state.selected ? selectedBorderWidth : Style::optionBorderWidth;
}

QColor SelectableOptionLook::shadowColor(const QPalette& palette, State state) const
{
    // A transparent colour makes paintSoftShadow() return at once, so the radius and offset, which
    // paint() computes all the same, have no effect.
    if (!castsShadow)
        return Qt::transparent;
    // The selected shadow's colour does not follow the hover, though its radius and offset still
    // do.
    if (state.selected)
        return Colors::withOpacity(Colors::systemBlue(palette), Style::optionSelectedShadowOpacity);
    return Colors::black(
        hoverOpacity(Style::optionRestingShadowOpacity, Style::optionHoveredShadowOpacity, state.hoverAmount()));
}

double SelectableOptionLook::shadowRadius(State state) const
{
    return hoverValue(Style::optionRestingShadowRadius, Style::optionHoveredShadowRadius, state.hoverAmount());
}

double SelectableOptionLook::shadowOffset(State state) const
{
    return hoverValue(Style::optionRestingShadowOffset, Style::optionHoveredShadowOffset, state.hoverAmount());
}

void SelectableOptionLook::paint(QPainter* painter, const QRectF& rect, const QPalette& palette, State state) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = continuousRoundedRect(rect, cornerRadius);
    paintSoftShadow(painter, shape, shadowColor(palette, state), shadowRadius(state), QPointF(0, shadowOffset(state)));

    if (!state.selected) {
        paintMaterial(painter, shape, Material::ultraThin, palette);
    } else if (selectedFill == SelectedFill::accent) {
        painter->fillPath(shape, selectedFillColor(palette));
    } else {
        const QColor fill = selectedFillColor(palette);
        QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
        gradient.setColorAt(0, fill);
        gradient.setColorAt(1, Colors::withOpacity(fill, Style::optionGradientEndOpacity));
        painter->fillPath(shape, gradient);
    }

    const double width = borderWidth(state);
    QPen pen(borderColor(state), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    // A stroke is centred on its path: at a width of 1.5 the path lies 0.75 inside rect and its
    // radius is 0.75 smaller, so the border's outer edge meets the fill's.
    painter->strokePath(continuousRoundedRect(insetForStroke(rect, width), std::max(0.0, cornerRadius - width / 2)),
                        pen);
    painter->restore();
}

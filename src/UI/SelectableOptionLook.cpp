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
    return state.selected ? QColor(Qt::white) : Colors::primary(palette);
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
    if (!castsShadow)
        return Qt::transparent;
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
        painter->fillPath(shape, Colors::accent(palette));
    } else {
        QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
        gradient.setColorAt(0, Colors::systemBlue(palette));
        gradient.setColorAt(1, Colors::withOpacity(Colors::systemBlue(palette), Style::optionGradientEndOpacity));
        painter->fillPath(shape, gradient);
    }

    const double width = borderWidth(state);
    QPen pen(borderColor(state), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter->strokePath(continuousRoundedRect(insetForStroke(rect, width), std::max(0.0, cornerRadius - width / 2)),
                        pen);
    painter->restore();
}

#include "Features/MenuBarPanel/CircleSymbolButton.h"

#include "Features/MenuBarPanel/PanelStyle.h"
#include "UI/FocusRing.h"
#include "UI/SystemSymbols.h"
#include "UI/TextStyle.h"

#include <QPainter>

#include <cmath>

namespace {

double symbolSide()
{
    return QFontMetricsF(textStyleFont(TextStyle::caption, QFont::DemiBold)).height();
}

} // namespace

CircleSymbolButton::CircleSymbolButton(const Look& look, QWidget* parent)
    : QAbstractButton(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    FocusRing::track(this);
    setLook(look);
}

void CircleSymbolButton::setLook(const Look& look)
{
    m_look = look;
    setToolTip(look.toolTip);
    setAccessibleName(look.accessibleName);
    update();
}

QSize CircleSymbolButton::sizeHint() const
{
    const int side = static_cast<int>(std::ceil(symbolSide() + 2 * PanelStyle::circleSymbolPadding));
    return QSize(side, side);
}

void CircleSymbolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect());
    painter.setPen(Qt::NoPen);
    // Pressing darkens the circle a little: the plain button style's own feedback.
    painter.setBrush(isDown() ? m_look.circleColor.darker(PanelStyle::circlePressedDarkening) : m_look.circleColor);
    painter.drawEllipse(circle);
    const QRectF symbolRect = circle.adjusted(PanelStyle::circleSymbolPadding, PanelStyle::circleSymbolPadding,
                                              -PanelStyle::circleSymbolPadding, -PanelStyle::circleSymbolPadding);
    SystemSymbols::paint(&painter, m_look.symbol, symbolRect, m_look.symbolColor);
    QPainterPath outline;
    outline.addEllipse(circle);
    FocusRing::paint(&painter, this, outline);
}

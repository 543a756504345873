/*
 * Paints a round symbol button whose appearance comes from a stored function of the palette.
 * setLook stores that function and refreshes the tool tip and accessible name, while paintEvent
 * calls it again for the symbol and colours.
 */
#include "Features/MenuBarPanel/CircleSymbolButton.h"

#include "Features/MenuBarPanel/PanelStyle.h"
#include "UI/FocusRing.h"
#include "UI/SystemSymbols.h"
#include "UI/TextStyle.h"

#include <QPainter>

#include <cmath>

namespace {

// Tied to the caption font's line height, so the symbol grows with the text.
double circleSymbolSide()
{
    return QFontMetricsF(textStyleFont(TextStyle::caption, QFont::DemiBold)).height();
}

} // namespace

CircleSymbolButton::CircleSymbolButton(LookFor lookFor, QWidget* parent)
    : QAbstractButton(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    FocusRing::track(this);
    // Calls the function straight away through look(), so an empty one would throw here.
    setLook(std::move(lookFor));
}

CircleSymbolButton::Look CircleSymbolButton::look() const
{
    return m_lookFor(palette());
}

void CircleSymbolButton::setLook(LookFor lookFor)
{
    m_lookFor = std::move(lookFor);
    const Look now = look();
    setToolTip(now.toolTip);
    setAccessibleName(now.accessibleName);
    update();
}

QSize CircleSymbolButton::sizeHint() const
{
    // Rounded up so no fraction is cut: a height of 15.4 with a padding of 5 gives 25.4, hence 26.
    const int side = static_cast<int>(std::ceil(circleSymbolSide() + 2 * PanelStyle::circleSymbolPadding));
    return QSize(side, side);
}

void CircleSymbolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look shown = look();
    const QRectF circle = QRectF(rect());
    painter.setPen(Qt::NoPen);
    // Pressing darkens the circle a little: the plain button style's own feedback.
    painter.setBrush(isDown() ? shown.circleColor.darker(PanelStyle::circlePressedDarkening) : shown.circleColor);
    painter.drawEllipse(circle);
    const QRectF symbolRect = circle.adjusted(PanelStyle::circleSymbolPadding, PanelStyle::circleSymbolPadding,
                                              -PanelStyle::circleSymbolPadding, -PanelStyle::circleSymbolPadding);
    SystemSymbols::paint(&painter, shown.symbol, symbolRect, shown.symbolColor);
    QPainterPath outline;
    outline.addEllipse(circle);
    // Drawn last, so the circle cannot cover the ring.
    FocusRing::paint(&painter, this, outline);
}

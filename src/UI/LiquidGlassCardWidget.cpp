/*
 * Paints a card behind child widgets, turning the shadow's margins into contents margins, so that
 * contentsRect() is both where the card is drawn and where a layout places the children.
 */
#include "UI/LiquidGlassCardWidget.h"

#include <QPainter>

#include <cmath>

namespace {

QMargins roundedUp(const QMarginsF& margins)
{
    return QMargins(static_cast<int>(std::ceil(margins.left())), static_cast<int>(std::ceil(margins.top())),
                    static_cast<int>(std::ceil(margins.right())), static_cast<int>(std::ceil(margins.bottom())));
}

} // namespace

LiquidGlassCardWidget::LiquidGlassCardWidget(const LiquidGlassCard& card, QWidget* parent)
    : QWidget(parent)
    , m_card(card)
{
    setContentsMargins(roundedUp(m_card.shadowMargins()));
}

void LiquidGlassCardWidget::setCard(const LiquidGlassCard& card)
{
    m_card = card;
    setContentsMargins(roundedUp(m_card.shadowMargins()));
    // Margins that stay equal cause no repaint, so a change of colour alone needs this call.
    update();
}

QRectF LiquidGlassCardWidget::cardRect() const
{
    return QRectF(contentsRect());
}

void LiquidGlassCardWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    m_card.paint(&painter, cardRect(), palette());
}

#include "UI/LiquidGlassBadgeWidget.h"

#include <QPainter>

#include <cmath>

LiquidGlassBadgeWidget::LiquidGlassBadgeWidget(const LiquidGlassBadge& badge, QWidget* parent)
    : QWidget(parent)
    , m_badge(badge)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LiquidGlassBadgeWidget::setBadge(const LiquidGlassBadge& badge)
{
    m_badge = badge;
    updateGeometry();
    update();
}

QSize LiquidGlassBadgeWidget::sizeHint() const
{
    const QSizeF size = m_badge.size();
    return QSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
}

void LiquidGlassBadgeWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QSizeF size = m_badge.size();
    m_badge.paint(&painter, QPointF((width() - size.width()) / 2, (height() - size.height()) / 2));
}

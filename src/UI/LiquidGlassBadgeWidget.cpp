#include "UI/LiquidGlassBadgeWidget.h"

#include "UI/AccessibleViews.h"

#include <QPainter>

#include <cmath>

LiquidGlassBadgeWidget::LiquidGlassBadgeWidget(const LiquidGlassBadge& badge, QWidget* parent)
    : QWidget(parent)
    , m_badge(badge)
{
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    installAccessibleViews();
    setAccessibleName(badge.text);
}

void LiquidGlassBadgeWidget::setBadge(const LiquidGlassBadge& badge)
{
    m_badge = badge;
    setAccessibleName(badge.text);
    updateGeometry();
    update();
}

namespace {

QSize roundedUp(const QSizeF& size)
{
    return QSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
}

} // namespace

QSize LiquidGlassBadgeWidget::sizeHint() const
{
    return roundedUp(m_badge.size());
}

QSize LiquidGlassBadgeWidget::minimumSizeHint() const
{
    return roundedUp(m_badge.minimumSize());
}

bool LiquidGlassBadgeWidget::hasHeightForWidth() const
{
    return true;
}

int LiquidGlassBadgeWidget::heightForWidth(int width) const
{
    return roundedUp(m_badge.size(width)).height();
}

void LiquidGlassBadgeWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QSizeF size = m_badge.size(width());
    m_badge.paint(&painter, QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), width());
}

/*
 * Draws a badge centred in a widget and gives layouts its measurements; sizes and painting all go
 * through badge(), which builds the badge anew from the stored text, image and tint for the
 * palette of the moment.
 */
#include "UI/LiquidGlassBadgeWidget.h"

#include "UI/AccessibleViews.h"

#include <QPainter>

#include <cmath>

LiquidGlassBadgeWidget::LiquidGlassBadgeWidget(const QString& text, const QString& systemImage, Tint tint,
                                               QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_systemImage(systemImage)
    , m_tint(tint)
{
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    installAccessibleViews();
    setAccessibleName(text);
}

// m_tint is called without a check, so the function handed to the constructor or setBadge() must
// not be null.
LiquidGlassBadge LiquidGlassBadgeWidget::badge() const
{
    return LiquidGlassBadge::readable(m_text, m_systemImage, m_tint(palette()), palette());
}

void LiquidGlassBadgeWidget::setBadge(const QString& text, const QString& systemImage, Tint tint)
{
    m_text = text;
    m_systemImage = systemImage;
    m_tint = tint;
    setAccessibleName(text);
    updateGeometry();
    update();
}

namespace {

// Widget sizes are whole numbers: 40.2 by 17.5 becomes 41 by 18, where truncating would cut the
// badge's edge.
QSize roundedUp(const QSizeF& size)
{
    return QSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
}

} // namespace

QSize LiquidGlassBadgeWidget::sizeHint() const
{
    return roundedUp(badge().size());
}

QSize LiquidGlassBadgeWidget::minimumSizeHint() const
{
    return roundedUp(badge().minimumSize());
}

bool LiquidGlassBadgeWidget::hasHeightForWidth() const
{
    return true;
}

int LiquidGlassBadgeWidget::heightForWidth(int width) const
{
    return roundedUp(badge().size(width)).height();
}

void LiquidGlassBadgeWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const LiquidGlassBadge shown = badge();
    // Measured at the width also given to paint(), so the centring uses the height of the caption
    // as it wraps.
    const QSizeF size = shown.size(width());
    shown.paint(&painter, QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), width());
}

/*
 * Turns a hover flag into a springing scale and derives the rest of the hover look from it.
 * setHovered() only changes the spring's target; each value the spring then reports repaints the
 * widget, whose painting reads the scale or progress of that moment.
 */
#include "UI/HoverScale.h"

#include "UI/SpringAnimation.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

// The widget owns this object, which in turn owns the spring, so all three go together.
HoverScale::HoverScale(QWidget* widget, double hoveredScale, double response, double damping)
    : QObject(widget)
    , m_hoveredScale(hoveredScale)
    , m_spring(new SpringAnimation(1.0, response, damping, this))
{
    connect(m_spring, &SpringAnimation::valueChanged, widget, qOverload<>(&QWidget::update));
}

void HoverScale::setHovered(bool hovered)
{
    // Repeated calls with the same state neither retarget the spring nor emit again.
    if (hovered == m_hovered)
        return;
    m_hovered = hovered;
    m_spring->setTarget(hovered ? m_hoveredScale : 1.0);
    emit hoveredChanged(hovered);
}

double HoverScale::scale() const
{
    return m_spring->value();
}

double HoverScale::targetScale() const
{
    return m_spring->target();
}

double HoverScale::progress() const
{
    return liftProgress(scale(), m_hoveredScale);
}

void HoverScale::finish()
{
    m_spring->finish();
}

void HoverScale::apply(QPainter* painter, const QRectF& rect) const
{
    scaleAbout(painter, rect.center(), scale());
}

double hoverValue(double resting, double hovered, double progress)
{
    return std::lerp(resting, hovered, progress);
}

double hoverOpacity(double resting, double hovered, double progress)
{
    // At progress 1.1, going from 0.2 to 1 would give 1.08, which is cut to 1.
    return std::clamp(hoverValue(resting, hovered, progress), 0.0, 1.0);
}

double liftProgress(double scale, double hoveredScale)
{
    // With a hovered scale of 1.04, a scale of 1.02 gives 0.5. The hovered scale must differ from
    // 1, or this divides by zero.
    return (scale - 1.0) / (hoveredScale - 1.0);
}

void scaleAbout(QPainter* painter, const QPointF& center, double scale)
{
    if (scale == 1.0)
        return;
    // Changes the painter's transform without saving it, so restoring is up to the caller.
    painter->translate(center);
    painter->scale(scale, scale);
    painter->translate(-center);
}

#pragma once

#include "UI/Style.h"

#include <QObject>
#include <QRectF>

class QPainter;
class QWidget;
class SpringAnimation;

// The hover lift of a widget: a scale that springs to `hoveredScale` while the pointer is over the widget and
// back to 1 when it leaves, repainting the widget as it moves. The widget applies it while painting, and moves the
// rest of its hover look (borders, shadows) by the same spring through progress().
class HoverScale final : public QObject {
    Q_OBJECT
public:
    explicit HoverScale(QWidget* widget, double hoveredScale = Style::hoverScale,
                        double response = Style::hoverSpringResponse, double damping = Style::hoverSpringDamping);

    bool isHovered() const { return m_hovered; }
    void setHovered(bool hovered);

    // The current scale, and the one it is heading for.
    double scale() const;
    double targetScale() const;
    // How far the spring has carried the lift from resting (0) to hovered (1); it passes 1 a little as it overshoots.
    double progress() const;
    // Skips the rest of the motion.
    void finish();

    // Scales the painter about the centre of `rect` by the current scale.
    void apply(QPainter* painter, const QRectF& rect) const;

signals:
    void hoveredChanged(bool hovered);

private:
    const double m_hoveredScale;
    bool m_hovered = false;
    SpringAnimation* m_spring;
};

// Scales `painter` by `scale` about `center`.
void scaleAbout(QPainter* painter, const QPointF& center, double scale);

// The value `progress` of the way from `resting` to `hovered`: exactly either end at 0 and 1, beyond `hovered` past 1.
double hoverValue(double resting, double hovered, double progress);
// hoverValue for an opacity: the spring's overshoot never takes it out of [0, 1].
double hoverOpacity(double resting, double hovered, double progress);
// How far a lift at `scale` has come from 1 (0) towards `hoveredScale` (1).
double liftProgress(double scale, double hoveredScale);

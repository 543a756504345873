#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

class QImage;

class QPainter;

// Paints the blurred shadow that `shape` casts: the shape filled with `color`, moved by `offset` and blurred with a
// Gaussian of standard deviation `blurRadius` / 2. Only the part outside `shape` is painted, so translucent content
// drawn over it later does not look dirty. Nothing is painted for a transparent colour.
void paintSoftShadow(QPainter* painter, const QPainterPath& shape, const QColor& color, double blurRadius,
                     QPointF offset);

// Paints the blurred shadow of an alpha mask drawn into `targetRect` (a symbol's shadow), the same way.
// Unlike a shape's shadow it is painted whole: the mask is opaque where the shadow would show through.
void paintMaskShadow(QPainter* painter, const QImage& alphaMask, const QRectF& targetRect, const QColor& color,
                     double blurRadius, QPointF offset);

// How far a shadow of `blurRadius` reaches beyond its shape (before the offset).
double softShadowReach(double blurRadius);

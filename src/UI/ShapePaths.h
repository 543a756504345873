#pragma once

#include <QPainterPath>
#include <QRectF>

// A rounded rectangle with smooth ("continuous") corners: each corner's curve starts further along the edge than a
// circular arc would and bends in gradually, so the edge flows into the corner without a visible kink.
QPainterPath continuousRoundedRect(const QRectF& rect, double cornerRadius);

// A rounded rectangle whose corner radius is half its shorter side.
QPainterPath capsule(const QRectF& rect);

// `rect` shrunk by half of `lineWidth` on every side: the path along which a stroke lies wholly inside `rect`.
QRectF insetForStroke(const QRectF& rect, double lineWidth);

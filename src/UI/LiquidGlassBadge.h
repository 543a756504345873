#pragma once

#include <QColor>
#include <QPalette>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

// The shared badge: a small capsule tinted with `color`, holding an optional symbol and a bold caption in that
// colour. The caption is shown as given.
struct LiquidGlassBadge {
    QString text;
    QString systemImage; // empty: no symbol and no gap before the caption
    QColor color;

    // The badge's size including its padding.
    QSizeF size() const;

    // Draws the badge with its top-left corner at `topLeft`.
    void paint(QPainter* painter, const QPointF& topLeft) const;

    // The parts of the look.
    QColor fillColor() const;
    QColor rimColor() const;
    // Where the symbol and the caption go inside a badge at `topLeft`; the symbol's rectangle is empty without one.
    QRectF symbolRect(const QPointF& topLeft) const;
    QRectF textRect(const QPointF& topLeft) const;
};

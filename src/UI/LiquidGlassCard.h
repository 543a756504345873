#pragma once

#include "UI/Style.h"

#include <QMarginsF>
#include <QPainterPath>
#include <QPalette>
#include <QRectF>

class QPainter;

// The translucent backing a card is filled with. Every card of this application uses the ultra-thin one.
enum class Material { ultraThin };

// The shared card: a translucent rounded panel with a light gradient rim and a soft shadow, drawn behind any
// content. It adds no padding; the content is laid out inside the card's rectangle by its owner.
struct LiquidGlassCard {
    double cornerRadius = 0;
    Material material = Material::ultraThin;
    double strokeOpacity = 0;
    double shadowRadius = 0;

    static LiquidGlassCard fromMetrics(const Style::CardMetrics& metrics);

    // Draws shadow, material and rim for a card occupying `cardRect`; the shadow falls outside it.
    void paint(QPainter* painter, const QRectF& cardRect, const QPalette& palette) const;

    // Room the shadow needs around the card: a widget that draws the card keeps this much free on each side.
    QMarginsF shadowMargins() const;

    // The parts of the look, for tests and for painters that combine them differently.
    double shadowOpacity() const;
    double shadowOffset() const;
    QColor rimStartColor() const;
    QColor rimMiddleColor() const;
    QColor rimEndColor(const QPalette& palette) const;
};

// Fills `path` with `material` for `palette`: the backing of cards and of unselected options.
void paintMaterial(QPainter* painter, const QPainterPath& path, Material material, const QPalette& palette);

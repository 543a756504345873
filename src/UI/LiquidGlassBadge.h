#pragma once

#include <QColor>
#include <QPalette>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <limits>

class QPainter;

// The shared badge: a small capsule tinted with `color`, holding an optional symbol and a bold caption in that
// colour. The caption is shown as given.
struct LiquidGlassBadge {
    // No limit on the badge's width: the caption stays on one line.
    static constexpr double unlimited = std::numeric_limits<double>::infinity();

    QString text;
    QString systemImage; // empty: no symbol and no gap before the caption
    QColor color;
    // The caption's and the symbol's colour; `color` when not set.
    QColor captionColor{};

    // A badge tinted with `color` whose caption and symbol, darkened or lightened from it where they must be, read as
    // body text on its capsule on `palette`'s window and cards.
    static LiquidGlassBadge readable(const QString& text, const QString& systemImage, const QColor& color,
                                     const QPalette& palette);

    // The badge's size including its padding. A caption too wide for `maxWidth` wraps onto more lines at its
    // blanks, so that a long message stays whole where the room is narrow.
    QSizeF size(double maxWidth = unlimited) const;
    // The narrowest the badge can be: its longest word on a line of its own.
    QSizeF minimumSize() const;

    // Draws the badge with its top-left corner at `topLeft`, at most `maxWidth` wide.
    void paint(QPainter* painter, const QPointF& topLeft, double maxWidth = unlimited) const;

    // The parts of the look.
    QColor fillColor() const;
    QColor rimColor() const;
    // Where the symbol and the caption go inside a badge at `topLeft`; the symbol's rectangle is empty without one.
    QRectF symbolRect(const QPointF& topLeft, double maxWidth = unlimited) const;
    QRectF textRect(const QPointF& topLeft, double maxWidth = unlimited) const;

private:
    // The room the padding and the symbol take beside the caption.
    double besideCaption() const;
};

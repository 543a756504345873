/*
 * Measures and paints a capsule badge from its text, symbol and colour. Every measure starts from
 * the same font and the same width beside the caption, so size, symbol place and caption place
 * agree as long as they are given the same `maxWidth`. Painting lays down the fill, then the rim,
 * then symbol and caption in the caption colour.
 */
#include "UI/LiquidGlassBadge.h"

#include "UI/Colors.h"
#include "UI/ShapePaths.h"
#include "UI/Style.h"
#include "UI/SystemSymbols.h"
#include "UI/TextStyle.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {

QFont badgeFont()
{
    return textStyleFont(TextStyle::caption2, QFont::Bold);
}

double symbolSide()
{
    // Follows the font's line height and stays below it, so the symbol does not make a one-line
    // badge taller.
    return QFontMetricsF(badgeFont()).height() * 0.85;
}

// Shared by measuring and drawing, so that the caption breaks at the same places in both.
constexpr int wrappedCaptionFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;

// The caption's size on one line, or wrapped at its blanks where that is wider than `maxWidth`.
QSizeF textSize(const QString& text, double maxWidth)
{
    const QFontMetricsF metrics(badgeFont());
    const double oneLine = metrics.horizontalAdvance(text);
    // An unlimited width is infinity and stays so after the padding is subtracted, so it always
    // ends here on one line.
    if (oneLine <= maxWidth)
        return QSizeF(oneLine, metrics.height());
    // The room can be negative once padding and symbol are taken off, hence the floor of 0. The
    // height of 0 does not limit the result, which grows with the lines.
    return metrics.boundingRect(QRectF(0, 0, std::max(0.0, maxWidth), 0), wrappedCaptionFlags, text).size();
}

} // namespace

double LiquidGlassBadge::besideCaption() const
{
    double room = 2 * Style::badgeHorizontalPadding;
    if (!systemImage.isEmpty())
        room += symbolSide() + Style::badgeSpacing;
    return room;
}

QSizeF LiquidGlassBadge::size(double maxWidth) const
{
    const QSizeF caption = textSize(text, maxWidth - besideCaption());
    double rowHeight = caption.height();
    if (!systemImage.isEmpty())
        rowHeight = std::max(rowHeight, symbolSide());
    return QSizeF(caption.width() + besideCaption(), rowHeight + 2 * Style::badgeVerticalPadding);
}

QSizeF LiquidGlassBadge::minimumSize() const
{
    const QFontMetricsF metrics(badgeFont());
    double longestWord = 0;
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts))
        longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
    // size() takes besideCaption() off again, leaving exactly the word's width. Rounding up, say
    // from 41.3 to 42, keeps a fraction of a point from making the word too wide for its own line.
    return size(std::ceil(longestWord) + besideCaption());
}

QColor LiquidGlassBadge::fillColor() const
{
    return Colors::withOpacity(color, Style::badgeFillOpacity);
}

QColor LiquidGlassBadge::rimColor() const
{
    return Colors::withOpacity(color, Style::badgeRimOpacity);
}

QRectF LiquidGlassBadge::symbolRect(const QPointF& topLeft, double maxWidth) const
{
    if (systemImage.isEmpty())
        return {};
    const double side = symbolSide();
    const QSizeF whole = size(maxWidth);
    // Centred on the whole badge's height, so beside a wrapped caption the symbol sits at the
    // middle of the lines.
    return QRectF(topLeft.x() + Style::badgeHorizontalPadding, topLeft.y() + (whole.height() - side) / 2, side, side);
}

QRectF LiquidGlassBadge::textRect(const QPointF& topLeft, double maxWidth) const
{
    const QSizeF caption = textSize(text, maxWidth - besideCaption());
    const QSizeF whole = size(maxWidth);
    double x = topLeft.x() + Style::badgeHorizontalPadding;
    if (!systemImage.isEmpty())
        x += symbolSide() + Style::badgeSpacing;
    return QRectF(x, topLeft.y() + (whole.height() - caption.height()) / 2, caption.width(), caption.height());
}

LiquidGlassBadge LiquidGlassBadge::readable(const QString& text, const QString& systemImage, const QColor& color,
                                            const QPalette& palette)
{
    LiquidGlassBadge badge{text, systemImage, color};
    // The caption is small text: it reads as body text must, on the tinted capsule where that reads worst.
    const QColor behind = Colors::over(badge.fillColor(), Colors::faintestBackdrop(palette));
    // Only the caption colour is adjusted. The tint keeps `color`, so the background measured here
    // is the one the badge is painted with.
    badge.captionColor = Colors::withContrast(color, behind, Style::readableTextContrast);
    return badge;
}

void LiquidGlassBadge::paint(QPainter* painter, const QPointF& topLeft, double maxWidth) const
{
    // Font, pen, brush and render hint are put back by the restore at the end, so badges can be
    // drawn amid other painting.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(topLeft, size(maxWidth));
    painter->fillPath(capsule(bounds), fillColor());
    QPen rimPen(rimColor(), Style::badgeRimWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    rimPen.setMiterLimit(10);
    painter->strokePath(capsule(insetForStroke(bounds, Style::badgeRimWidth)), rimPen);

    // A default QColor is invalid, which is how an unset caption colour is told from a chosen one,
    // black included.
    const QColor caption = captionColor.isValid() ? captionColor : color;
    if (!systemImage.isEmpty())
        SystemSymbols::paint(painter, systemImage, symbolRect(topLeft, maxWidth), caption);
    painter->setFont(badgeFont());
    painter->setPen(caption);
    painter->drawText(textRect(topLeft, maxWidth), wrappedCaptionFlags, text);
    painter->restore();
}

#include "UI/LiquidGlassBadge.h"

#include "UI/Colors.h"
#include "UI/ShapePaths.h"
#include "UI/Style.h"
#include "UI/SystemSymbols.h"
#include "UI/TextStyle.h"

#include <QFontMetricsF>
#include <QPainter>

namespace {

QFont badgeFont()
{
    return textStyleFont(TextStyle::caption2, QFont::Bold);
}

double symbolSide()
{
    return QFontMetricsF(badgeFont()).height() * 0.85;
}

QSizeF textSize(const QString& text)
{
    const QFontMetricsF metrics(badgeFont());
    return QSizeF(metrics.horizontalAdvance(text), metrics.height());
}

} // namespace

QSizeF LiquidGlassBadge::size() const
{
    const QSizeF caption = textSize(text);
    double rowWidth = caption.width();
    double rowHeight = caption.height();
    if (!systemImage.isEmpty()) {
        rowWidth += symbolSide() + Style::badgeSpacing;
        rowHeight = std::max(rowHeight, symbolSide());
    }
    return QSizeF(rowWidth + 2 * Style::badgeHorizontalPadding, rowHeight + 2 * Style::badgeVerticalPadding);
}

QColor LiquidGlassBadge::fillColor() const
{
    return Colors::withOpacity(color, Style::badgeFillOpacity);
}

QColor LiquidGlassBadge::rimColor() const
{
    return Colors::withOpacity(color, Style::badgeRimOpacity);
}

QRectF LiquidGlassBadge::symbolRect(const QPointF& topLeft) const
{
    if (systemImage.isEmpty())
        return {};
    const double side = symbolSide();
    const QSizeF whole = size();
    return QRectF(topLeft.x() + Style::badgeHorizontalPadding, topLeft.y() + (whole.height() - side) / 2, side, side);
}

QRectF LiquidGlassBadge::textRect(const QPointF& topLeft) const
{
    const QSizeF caption = textSize(text);
    const QSizeF whole = size();
    double x = topLeft.x() + Style::badgeHorizontalPadding;
    if (!systemImage.isEmpty())
        x += symbolSide() + Style::badgeSpacing;
    return QRectF(x, topLeft.y() + (whole.height() - caption.height()) / 2, caption.width(), caption.height());
}

void LiquidGlassBadge::paint(QPainter* painter, const QPointF& topLeft) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(topLeft, size());
    painter->fillPath(capsule(bounds), fillColor());
    QPen rimPen(rimColor(), Style::badgeRimWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    rimPen.setMiterLimit(10);
    painter->strokePath(capsule(insetForStroke(bounds, Style::badgeRimWidth)), rimPen);

    if (!systemImage.isEmpty())
        SystemSymbols::paint(painter, systemImage, symbolRect(topLeft), color);
    painter->setFont(badgeFont());
    painter->setPen(color);
    painter->drawText(textRect(topLeft), Qt::AlignCenter, text);
    painter->restore();
}

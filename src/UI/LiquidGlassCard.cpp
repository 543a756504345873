/*
 * Works out a card's shadow and rim from its few numbers and paints it in layers: shadow,
 * translucent material, then the rim on top. shadowMargins() and paint() both rely on
 * shadowOpacity() and shadowOffset(), so the room a widget reserves matches what is painted. A
 * shadowRadius of 0 turns the shadow off in both.
 */
#include "UI/LiquidGlassCard.h"

#include "UI/Colors.h"
#include "UI/ShapePaths.h"
#include "UI/SoftShadow.h"

#include <QLinearGradient>
#include <QPainter>

// The values are matched to the struct's fields by position; three of them are doubles, so
// reordering those fields would swap values without an error.
LiquidGlassCard LiquidGlassCard::fromMetrics(const Style::CardMetrics& metrics)
{
    return LiquidGlassCard{metrics.cornerRadius, Material::ultraThin, metrics.strokeOpacity, metrics.shadowRadius};
}

double LiquidGlassCard::shadowOpacity() const
{
    return shadowRadius > 0 ? Style::cardShadowOpacity : 0.0;
}

double LiquidGlassCard::shadowOffset() const
{
    return shadowRadius > 0 ? shadowRadius * Style::cardShadowOffsetFactor : 0.0;
}

QColor LiquidGlassCard::rimStartColor() const
{
    return Colors::white(std::min(1.0, strokeOpacity * Style::rimStartOpacityFactor));
}

QColor LiquidGlassCard::rimMiddleColor() const
{
    return Colors::white(strokeOpacity * Style::rimMiddleOpacityFactor);
}

QColor LiquidGlassCard::rimEndColor(const QPalette& palette) const
{
    return Colors::withOpacity(Colors::primary(palette), Style::rimEndTextOpacity);
}

QMarginsF LiquidGlassCard::shadowMargins() const
{
    if (shadowOpacity() <= 0)
        return {};
    const double reach = softShadowReach(shadowRadius);
    // The offset moves the shadow down, which takes room from the top and adds it below: with a
    // reach of 13 and an offset of 4, the top needs 9 and the bottom 17.
    return QMarginsF(reach, std::max(0.0, reach - shadowOffset()), reach, reach + shadowOffset());
}

void LiquidGlassCard::paint(QPainter* painter, const QRectF& cardRect, const QPalette& palette) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = continuousRoundedRect(cardRect, cornerRadius);

    paintSoftShadow(painter, shape, Colors::black(shadowOpacity()), shadowRadius, QPointF(0, shadowOffset()));
    paintMaterial(painter, shape, material, palette);

    const QRectF rimRect = insetForStroke(cardRect, Style::rimLineWidth);
    QLinearGradient rimGradient(rimRect.topLeft(), rimRect.bottomRight());
    rimGradient.setColorAt(0.0, rimStartColor());
    rimGradient.setColorAt(0.5, rimMiddleColor());
    rimGradient.setColorAt(1.0, rimEndColor(palette));
    QPen rimPen(QBrush(rimGradient), Style::rimLineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    rimPen.setMiterLimit(10);
    // The rim runs half a line width inside the card's edge, so its radius shrinks by the same
    // half to keep the corners parallel to the card's.
    painter->strokePath(continuousRoundedRect(rimRect, std::max(0.0, cornerRadius - Style::rimLineWidth / 2)), rimPen);
    painter->restore();
}

void paintMaterial(QPainter* painter, const QPainterPath& path, Material, const QPalette& palette)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(path, Colors::withOpacity(palette.color(QPalette::Window), Style::materialOpacity));
    const QRectF bounds = path.boundingRect();
    QLinearGradient sheen(bounds.topLeft(), bounds.bottomLeft());
    sheen.setColorAt(0.0, Colors::white(Style::materialSheenOpacity));
    sheen.setColorAt(1.0, Colors::white(0));
    painter->fillPath(path, sheen);
    painter->restore();
}

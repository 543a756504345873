#include "UI/ShapePaths.h"

#include "UI/Style.h"

#include <algorithm>

QPainterPath continuousRoundedRect(const QRectF& rect, double cornerRadius)
{
    QPainterPath path;
    if (rect.isEmpty())
        return path;
    const double halfShorterSide = std::min(rect.width(), rect.height()) / 2;
    const double radius = std::clamp(cornerRadius, 0.0, halfShorterSide);
    if (radius <= 0) {
        path.addRect(rect);
        return path;
    }
    // A corner that has room reaches further along its edges and bends more gently; where two corners would meet,
    // it falls back to a circular arc so capsules stay round.
    double reach = radius * Style::continuousCornerReach;
    double control = radius * Style::continuousCornerControl;
    if (reach > halfShorterSide) {
        reach = radius;
        control = radius * (1.0 - Style::circularCornerControl);
    }
    const double handle = reach - control; // distance from the curve's end to its control point, along the edge

    const double left = rect.left(), top = rect.top(), right = rect.right(), bottom = rect.bottom();
    const double reachX = std::min(reach, rect.width() / 2);
    const double reachY = std::min(reach, rect.height() / 2);
    const double handleX = handle * reachX / reach;
    const double handleY = handle * reachY / reach;

    path.moveTo(left + reachX, top);
    path.lineTo(right - reachX, top);
    path.cubicTo(right - reachX + handleX, top, right, top + reachY - handleY, right, top + reachY);
    path.lineTo(right, bottom - reachY);
    path.cubicTo(right, bottom - reachY + handleY, right - reachX + handleX, bottom, right - reachX, bottom);
    path.lineTo(left + reachX, bottom);
    path.cubicTo(left + reachX - handleX, bottom, left, bottom - reachY + handleY, left, bottom - reachY);
    path.lineTo(left, top + reachY);
    path.cubicTo(left, top + reachY - handleY, left + reachX - handleX, top, left + reachX, top);
    path.closeSubpath();
    return path;
}

QPainterPath capsule(const QRectF& rect)
{
    return continuousRoundedRect(rect, std::min(rect.width(), rect.height()) / 2);
}

QRectF insetForStroke(const QRectF& rect, double lineWidth)
{
    const double inset = lineWidth / 2;
    return rect.adjusted(inset, inset, -inset, -inset);
}

#include "UI/SoftShadow.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Box widths of three passes whose combination approximates a Gaussian of standard deviation `sigma`.
std::vector<int> boxSizesForGauss(double sigma)
{
    constexpr int passes = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / passes + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double mIdeal = (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes)
                          / (-4 * lower - 4);
    const int m = static_cast<int>(std::lround(mIdeal));
    std::vector<int> sizes;
    for (int i = 0; i < passes; ++i)
        sizes.push_back(i < m ? lower : upper);
    return sizes;
}

// One box-blur pass along the rows of a mask of coverage values; `transposed` runs it along the columns.
void boxBlurPass(std::vector<float>& source, std::vector<float>& target, int width, int height, int radius,
                 bool transposed)
{
    const int lines = transposed ? width : height;
    const int length = transposed ? height : width;
    const auto at = [&](int line, int index) { return transposed ? index * width + line : line * width + index; };
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    for (int line = 0; line < lines; ++line) {
        float sum = 0;
        for (int i = -radius; i <= radius; ++i)
            sum += source[at(line, std::clamp(i, 0, length - 1))];
        for (int i = 0; i < length; ++i) {
            target[at(line, i)] = sum * scale;
            sum += source[at(line, std::min(i + radius + 1, length - 1))];
            sum -= source[at(line, std::max(i - radius, 0))];
        }
    }
}


// Draws a blurred, tinted copy of what `drawMask` paints, over `bounds` (in the painter's coordinates).
template <typename DrawMask>
void paintBlurred(QPainter* painter, const QRectF& bounds, const QColor& color, double blurRadius, DrawMask drawMask)
{
    // The mask is drawn at the painter's device scale so the shadow stays smooth on high-density screens.
    const double scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const int width = std::max(1, static_cast<int>(std::ceil(bounds.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::ceil(bounds.height() * scale)));

    QImage mask(width, height, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter maskPainter(&mask);
        maskPainter.setRenderHint(QPainter::Antialiasing);
        maskPainter.setRenderHint(QPainter::SmoothPixmapTransform);
        maskPainter.scale(scale, scale);
        maskPainter.translate(-bounds.topLeft());
        drawMask(maskPainter);
    }

    if (blurRadius > 0) {
        std::vector<float> values(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            const uchar* row = mask.constScanLine(y);
            for (int x = 0; x < width; ++x)
                values[static_cast<std::size_t>(y) * width + x] = row[x];
        }
        std::vector<float> scratch(values.size());
        for (int box : boxSizesForGauss(blurRadius / 2 * scale)) {
            const int radius = (box - 1) / 2;
            boxBlurPass(values, scratch, width, height, radius, false);
            boxBlurPass(scratch, values, width, height, radius, true);
        }
        for (int y = 0; y < height; ++y) {
            uchar* row = mask.scanLine(y);
            for (int x = 0; x < width; ++x)
                row[x] = static_cast<uchar>(std::clamp(values[static_cast<std::size_t>(y) * width + x], 0.0f, 255.0f));
        }
    }

    QImage tinted(width, height, QImage::Format_ARGB32_Premultiplied);
    tinted.fill(color);
    {
        QPainter tintPainter(&tinted);
        tintPainter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        tintPainter.drawImage(0, 0, mask);
    }
    tinted.setDevicePixelRatio(scale);
    painter->drawImage(bounds.topLeft(), tinted);
}

} // namespace

void paintSoftShadow(QPainter* painter, const QPainterPath& shape, const QColor& color, double blurRadius,
                     QPointF offset)
{
    if (color.alpha() == 0 || shape.isEmpty())
        return;
    const double reach = softShadowReach(blurRadius);
    const QRectF bounds = shape.boundingRect().translated(offset).adjusted(-reach, -reach, reach, reach);
    painter->save();
    QPainterPath outside;
    outside.addRect(bounds);
    painter->setClipPath(outside.subtracted(shape), Qt::IntersectClip);
    paintBlurred(painter, bounds, color, blurRadius,
                 [&](QPainter& maskPainter) { maskPainter.fillPath(shape.translated(offset), Qt::black); });
    painter->restore();
}

void paintMaskShadow(QPainter* painter, const QImage& alphaMask, const QRectF& targetRect, const QColor& color,
                     double blurRadius, QPointF offset)
{
    if (color.alpha() == 0 || alphaMask.isNull() || targetRect.isEmpty())
        return;
    const double reach = softShadowReach(blurRadius);
    const QRectF shifted = targetRect.translated(offset);
    const QRectF bounds = shifted.adjusted(-reach, -reach, reach, reach);
    paintBlurred(painter, bounds, color, blurRadius,
                 [&](QPainter& maskPainter) { maskPainter.drawImage(shifted, alphaMask); });
}

double softShadowReach(double blurRadius)
{
    // Three standard deviations hold all but a trace of the blur.
    return std::ceil(blurRadius * 1.5) + 1;
}

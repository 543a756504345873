/*
 * Paints blurred shadows of a path or of an image's alpha. Both entry points work out the area the
 * blur can reach, ask cachedShadow() for a tinted image of it and draw that at the area's corner.
 * On a miss, makeBlurred() draws the shape as a coverage mask, blurs it with box passes and uses
 * it to cut out the colour. The cache is shared by all callers in the process, so a mutex guards
 * it.
 */
#include "UI/SoftShadow.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace {

// Box widths of three passes whose combination approximates a Gaussian of standard deviation `sigma`.
std::vector<int> boxSizesForGauss(double sigma)
{
    constexpr int passes = 3;
    // The added 1 keeps ideal at 1 or more, and the widths are made odd so that a box has a middle
    // pixel. For sigma 2, ideal is about 4.12, lower 3, upper 5, mIdeal 1.5 and m 2, which gives
    // the widths 3, 3 and 5.
    const double ideal = std::sqrt(12.0 * sigma * sigma / passes + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double mIdeal
        = (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes) / (-4 * lower - 4);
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
            // Slides the window one step: the value entering is added and the one leaving is taken
            // off, so the cost of a line hardly grows with the radius. Positions past either end
            // repeat the end value.
            sum += source[at(line, std::min(i + radius + 1, length - 1))];
            sum -= source[at(line, std::max(i - radius, 0))];
        }
    }
}

// A blurred, tinted image of what `drawMask` paints over `bounds`, at `scale` device pixels per point.
template <typename DrawMask>
QImage makeBlurred(const QRectF& bounds, double scale, const QColor& color, double blurRadius, DrawMask drawMask)
{
    const int width = std::max(1, static_cast<int>(std::ceil(bounds.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::ceil(bounds.height() * scale)));

    QImage mask(width, height, QImage::Format_Alpha8);
    mask.fill(0);
    {
        // The inner block ends this painter before the mask's pixels are read.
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
        // The standard deviation is half the blur radius, turned into pixels: radius 2 at scale 2
        // gives 2. Each box runs along the rows into scratch and along the columns back, so the
        // result ends up in values.
        for (int box : boxSizesForGauss(blurRadius / 2 * scale)) {
            const int radius = (box - 1) / 2;
            boxBlurPass(values, scratch, width, height, radius, false);
            boxBlurPass(scratch, values, width, height, radius, true);
        }
        for (int y = 0; y < height; ++y) {
            uchar* row = mask.scanLine(y);
            // The running float sums can drift slightly past the ends of the range, so they are
            // clamped before the cast.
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
    // Set last, so that the mask above is drawn pixel for pixel; from here on the image measures
    // its pixels divided by scale.
    tinted.setDevicePixelRatio(scale);
    return tinted;
}

// What a shadow image depends on. Shapes are kept relative to their shadow's corner, so a card that only moved
// finds its shadow again.
struct ShadowKey {
    QPainterPath shape;
    // The source image's cacheKey() for mask shadows, which leave shape empty; 0 for path shadows.
    qint64 maskKey = 0;
    QSizeF maskSize;
    QRgb color = 0;
    double blurRadius = 0;
    double scale = 1;

    bool operator==(const ShadowKey&) const = default;
};

// Blurring is the costly part of painting a card, and hover animations repaint cards many times a second with
// the same shadows; the last few shadow images are kept.
QImage cachedShadow(const ShadowKey& key, const std::function<QImage()>& make)
{
    constexpr std::size_t capacity = 32;
    static std::mutex mutex;
    static std::deque<std::pair<ShadowKey, QImage>> cache;
    {
        std::lock_guard lock(mutex);
        const auto found
            = std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.first == key; });
        if (found != cache.end()) {
            // Copied before the erase, which invalidates found. Moving a hit to the front leaves
            // the least recently used entry at the back, where pop_back() drops it.
            std::pair<ShadowKey, QImage> entry = *found;
            cache.erase(found);
            cache.push_front(entry);
            return entry.second;
        }
    }
    // Made without holding the lock, so a slow blur does not keep other threads waiting.
    QImage made = make();
    std::lock_guard lock(mutex);
    cache.emplace_front(key, made);
    if (cache.size() > capacity)
        cache.pop_back();
    return made;
}

double deviceScale(const QPainter* painter)
{
    // Shadows are drawn at the device's scale so they stay smooth on high-density screens.
    return painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
}

} // namespace

void paintSoftShadow(QPainter* painter, const QPainterPath& shape, const QColor& color, double blurRadius,
                     QPointF offset)
{
    if (color.alpha() == 0 || shape.isEmpty())
        return;
    const double reach = softShadowReach(blurRadius);
    const QRectF bounds = shape.boundingRect().translated(offset).adjusted(-reach, -reach, reach, reach);
    const double scale = deviceScale(painter);
    // The offset cancels out here, so shadows that differ only in their offset can share one
    // image.
    const QPainterPath local = shape.translated(offset - bounds.topLeft());
    const QRectF localBounds(QPointF(), bounds.size());
    const QImage shadow = cachedShadow({local, 0, bounds.size(), color.rgba(), blurRadius, scale}, [&] {
        return makeBlurred(localBounds, scale, color, blurRadius,
                           [&](QPainter& maskPainter) { maskPainter.fillPath(local, Qt::black); });
    });
    painter->save();
    QPainterPath outside;
    outside.addRect(bounds);
    // Leaves out the shape itself, where the shadow would show through a translucent fill;
    // IntersectClip keeps the caller's own clip in force.
    painter->setClipPath(outside.subtracted(shape), Qt::IntersectClip);
    painter->drawImage(bounds.topLeft(), shadow);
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
    const double scale = deviceScale(painter);
    const QRectF localTarget(QPointF(reach, reach), targetRect.size());
    const QImage shadow
        = cachedShadow({QPainterPath(), alphaMask.cacheKey(), targetRect.size(), color.rgba(), blurRadius, scale}, [&] {
              return makeBlurred(QRectF(QPointF(), bounds.size()), scale, color, blurRadius,
                                 [&](QPainter& maskPainter) { maskPainter.drawImage(localTarget, alphaMask); });
          });
    // Nothing is cut out here, unlike in paintSoftShadow(): the shadow also lies beneath the
    // picture.
    painter->drawImage(bounds.topLeft(), shadow);
}

// A blur radius of 8 gives 12 + 1 = 13. Card margins use this function too, so a change here moves
// the painted area and the reserved room together.
double softShadowReach(double blurRadius)
{
    // Three standard deviations hold all but a trace of the blur.
    return std::ceil(blurRadius * 1.5) + 1;
}

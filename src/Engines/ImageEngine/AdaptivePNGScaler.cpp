#include "Engines/ImageEngine/AdaptivePNGScaler.h"

#include "Engines/ImageEngine/BinarySearchQualityTuner.h"
#include "Engines/ImageEngine/ByteBudget.h"
#include "Engines/ImageEngine/OrderedParallelEvaluation.h"

#include <algorithm>
#include <limits>

std::vector<double> AdaptivePNGScaler::scales()
{
    // The running value is kept, not recomputed from an index, so the factors carry the same rounding as a
    // loop that subtracts 0.05 each time; it ends once the value falls below 0.05.
    std::vector<double> result;
    for (double scale = 0.9; scale >= 0.05; scale -= 0.05)
        result.push_back(scale);
    return result;
}

std::optional<Bitmap> AdaptivePNGScaler::resizeCGImage(const Bitmap& image, double width, double height,
                                                       const ImageCodecs& codecs)
{
    return codecs.resample(image, width, height);
}

int AdaptivePNGScaler::automaticConcurrentScales(const Bitmap& image)
{
    // A redraw and its PNG encoding were measured at about twice the image's own size in working memory (the
    // resampler's intermediate rows and the encoder's buffers besides the scaled picture).
    const std::size_t imageBytes = std::max<std::size_t>(image.pixels.size(), 1);
    return ImageCodecs::concurrentJobs(imageBytes, 2 * imageBytes);
}

namespace {

// The scaler's choice made with encodings that stop once they are certain to exceed a limit. Encodings over the
// budget matter only when nothing fits, and then only while they could be the smallest, so each is stopped as
// soon as it can be neither; the result is the plain loop's exactly. Pictures are taken one at a time: the
// redraw and the encoder each use every core, and one scaled copy at a time keeps the memory near the image's.
class LimitedScaleSearch {
public:
    using Encoding = std::optional<std::vector<uint8_t>>;

    LimitedScaleSearch(const Bitmap& image, int64_t budget, const ImageCodecs& codecs)
        : m_image(image), m_budget(budget), m_codecs(codecs), m_scales(AdaptivePNGScaler::scales())
    {
    }

    Encoding run()
    {
        // The full size first: when it fits, nothing is redrawn.
        QualityProbe full = encodeItem(0, m_budget);
        if (full.outcome == QualityProbe::Outcome::fits)
            return std::move(full.bytes);
        // The smallest picture tells which way round is cheaper. When it fits, the largest fitting scale is found
        // from the top, each encoding stopped at the budget; otherwise nothing usually fits, and from the bottom
        // up each encoding stops once it is larger than the smallest so far.
        const int smallestItem = static_cast<int>(m_scales.size());
        QualityProbe smallest = encodeItem(smallestItem, std::numeric_limits<int64_t>::max());
        if (smallest.outcome == QualityProbe::Outcome::fits && fitsByteBudget(smallest.bytes, m_budget))
            return largestFittingFromTheTop(std::move(smallest.bytes));
        return fromTheBottom(std::move(smallest));
    }

private:
    QualityProbe encodeItem(int item, int64_t limit) const
    {
        auto encode = [&](const Bitmap& picture) {
            return m_codecs.encodeWithin(picture, UniformType::png, std::nullopt, limit);
        };
        if (item == 0)
            return encode(m_image);
        const double scale = m_scales[item - 1];
        const double width = std::max(scale * m_image.width, AdaptivePNGScaler::minimumSide);
        const double height = std::max(scale * m_image.height, AdaptivePNGScaler::minimumSide);
        std::optional<Bitmap> redrawn = AdaptivePNGScaler::resizeCGImage(m_image, width, height, m_codecs);
        if (!redrawn)
            return {};
        return encode(*redrawn);
    }

    Encoding largestFittingFromTheTop(std::vector<uint8_t> smallestScale) const
    {
        for (int item = 1; item < static_cast<int>(m_scales.size()); ++item) {
            QualityProbe probe = encodeItem(item, m_budget);
            if (probe.outcome == QualityProbe::Outcome::fits)
                return std::move(probe.bytes);
        }
        return smallestScale;
    }

    Encoding fromTheBottom(QualityProbe smallestScale) const
    {
        Encoding smallest;
        if (smallestScale.outcome == QualityProbe::Outcome::fits)
            smallest = std::move(smallestScale.bytes);
        Encoding largestFitting;
        for (int item = static_cast<int>(m_scales.size()) - 1; item >= 1; --item) {
            const int64_t limit =
                smallest ? std::max<int64_t>(m_budget, static_cast<int64_t>(smallest->size()))
                         : std::numeric_limits<int64_t>::max();
            QualityProbe probe = encodeItem(item, limit);
            if (probe.outcome != QualityProbe::Outcome::fits)
                continue; // failed, or larger than both the budget and the smallest
            // Going up, a later fit is a larger scale, and on equal sizes the larger scale is the one kept.
            const bool newSmallest = !smallest || probe.bytes.size() <= smallest->size();
            if (fitsByteBudget(probe.bytes, m_budget))
                largestFitting = newSmallest ? probe.bytes : std::move(probe.bytes);
            if (newSmallest)
                smallest = std::move(probe.bytes);
        }
        return largestFitting ? largestFitting : smallest;
    }

    const Bitmap& m_image;
    int64_t m_budget;
    const ImageCodecs& m_codecs;
    std::vector<double> m_scales;
};

} // namespace

std::optional<std::vector<uint8_t>> AdaptivePNGScaler::scalePNG(const Bitmap& image, int64_t targetSizeBytes,
                                                                const ImageCodecs& codecs)
{
    if (codecs.encodeWithin)
        return LimitedScaleSearch(image, targetSizeBytes, codecs).run();

    using Encoding = std::optional<std::vector<uint8_t>>;
    auto encodePNG = [&](const Bitmap& picture) {
        return BinarySearchQualityTuner::encodeImageToData(picture, OutputFormat::png, 1.0f, codecs);
    };
    const std::vector<double> scaleList = scales();

    // Item 0 is the picture at its own size, items 1 to 17 the scales. PNG encoders use one core, so the next
    // items are encoded in parallel while the earlier ones finish; the decisions below still take the results
    // one by one in this order, so they are those of a plain loop.
    const std::function<Encoding(int)> evaluate = [&](int item) -> Encoding {
        if (item == 0)
            return encodePNG(image);
        const double scale = scaleList[item - 1];
        const double width = std::max(scale * image.width, minimumSide);
        const double height = std::max(scale * image.height, minimumSide);
        std::optional<Bitmap> redrawn = resizeCGImage(image, width, height, codecs);
        if (!redrawn)
            return std::nullopt;
        return encodePNG(*redrawn);
    };

    Encoding chosen;
    Encoding smallest;
    const std::function<bool(int, Encoding&&)> consume = [&](int item, Encoding&& encoding) {
        if (!encoding)
            return false;
        // The first encoding that fits is the full size or the largest scale that fits. Every scale before it
        // was over the budget and so larger than it: it would also have become the smallest candidate.
        if (fitsByteBudget(*encoding, targetSizeBytes)) {
            chosen = std::move(encoding);
            return true;
        }
        // The full-size encoding never takes part in the choice; on equal sizes the earlier, larger scale stays.
        if (item > 0 && (!smallest || encoding->size() < smallest->size()))
            smallest = std::move(encoding);
        return false;
    };

    const int concurrency =
        codecs.concurrentEncodes > 0 ? codecs.concurrentEncodes : automaticConcurrentScales(image);
    evaluateInOrder<Encoding>(static_cast<int>(scaleList.size()) + 1, concurrency, evaluate, consume);
    return chosen ? chosen : smallest;
}

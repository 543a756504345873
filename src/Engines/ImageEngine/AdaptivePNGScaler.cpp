#include "Engines/ImageEngine/AdaptivePNGScaler.h"

#include "Engines/ImageEngine/BinarySearchQualityTuner.h"
#include "Engines/ImageEngine/ByteBudget.h"
#include "Engines/ImageEngine/OrderedParallelEvaluation.h"

#include <algorithm>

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

std::optional<std::vector<uint8_t>> AdaptivePNGScaler::scalePNG(const Bitmap& image, int64_t targetSizeBytes,
                                                                const ImageCodecs& codecs)
{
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

#include "Engines/ImageEngine/AdaptivePNGScaler.h"

#include "Engines/ImageEngine/BinarySearchQualityTuner.h"
#include "Engines/ImageEngine/ByteBudget.h"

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

std::optional<std::vector<uint8_t>> AdaptivePNGScaler::scalePNG(const Bitmap& image, int64_t targetSizeBytes,
                                                                const ImageCodecs& codecs)
{
    auto encodePNG = [&](const Bitmap& picture) {
        return BinarySearchQualityTuner::encodeImageToData(picture, OutputFormat::png, 1.0f, codecs);
    };

    std::optional<std::vector<uint8_t>> fullSize = encodePNG(image);
    if (fullSize && fitsByteBudget(*fullSize, targetSizeBytes))
        return fullSize;
    fullSize.reset();

    std::optional<std::vector<uint8_t>> smallest;
    for (double scale : scales()) {
        const double width = std::max(scale * image.width, minimumSide);
        const double height = std::max(scale * image.height, minimumSide);
        std::optional<Bitmap> redrawn = resizeCGImage(image, width, height, codecs);
        if (!redrawn)
            continue;
        std::optional<std::vector<uint8_t>> encoding = encodePNG(*redrawn);
        if (!encoding)
            continue;
        // The first scale that fits is the largest that fits. Everything before it was over the budget and so
        // larger than it: it would also have become the smallest candidate.
        if (fitsByteBudget(*encoding, targetSizeBytes))
            return encoding;
        // On equal sizes the earlier, larger scale stays.
        if (!smallest || encoding->size() < smallest->size())
            smallest = std::move(encoding);
    }
    return smallest;
}

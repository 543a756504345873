#include "Engines/ImageEngine/BinarySearchQualityTuner.h"

#include "Engines/ImageEngine/ByteBudget.h"
#include "Engines/ImageEngine/SpeculativeQualitySearch.h"

#include <algorithm>
#include <thread>

std::optional<std::vector<uint8_t>> BinarySearchQualityTuner::encodeImageToData(const Bitmap& image,
                                                                                OutputFormat format, float quality,
                                                                                const ImageCodecs& codecs)
{
    std::optional<float> lossyQuality;
    if (isLossy(format))
        lossyQuality = quality;
    return codecs.encode(image, uniformType(format), lossyQuality);
}

QualitySearchState::Outcome QualitySearchState::outcomeOf(const std::optional<std::vector<uint8_t>>& encoding,
                                                          int64_t targetSizeBytes)
{
    if (!encoding)
        return Outcome::failed;
    return fitsByteBudget(*encoding, targetSizeBytes) ? Outcome::fits : Outcome::tooLarge;
}

void QualitySearchState::apply(Outcome outcome, float quality)
{
    if (outcome == Outcome::fits)
        lower = quality;
    else if (outcome == Outcome::tooLarge)
        upper = quality;
}

std::optional<TunedEncoding> BinarySearchQualityTuner::tuneQuality(const Bitmap& image, OutputFormat outputFormat,
                                                                   int64_t targetSizeBytes,
                                                                   const ImageCodecs& codecs,
                                                                   std::vector<float>* takenProbes)
{
    const int concurrentEncodes =
        codecs.concurrentEncodes > 0 ? codecs.concurrentEncodes : automaticConcurrentEncodes(image);
    auto encodeAt = [&](float quality) { return encodeImageToData(image, outputFormat, quality, codecs); };
    if (concurrentEncodes > 1)
        return speculativeQualitySearch(encodeAt, targetSizeBytes, concurrentEncodes, takenProbes);

    QualitySearchState state;
    std::optional<TunedEncoding> best;
    for (int probe = 0; probe < probeCount; ++probe) {
        const float quality = state.nextQuality();
        if (takenProbes)
            takenProbes->push_back(quality);
        std::optional<std::vector<uint8_t>> encoding = encodeAt(quality);
        const auto outcome = QualitySearchState::outcomeOf(encoding, targetSizeBytes);
        if (outcome == QualitySearchState::Outcome::fits)
            best = TunedEncoding{std::move(*encoding), quality};
        state.apply(outcome, quality);
    }
    return best;
}

int BinarySearchQualityTuner::automaticConcurrentEncodes(const Bitmap& image)
{
    (void)image;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(cores, 7);
}

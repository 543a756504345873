#include "Engines/ImageEngine/BinarySearchQualityTuner.h"

#include "Engines/ImageEngine/ByteBudget.h"
#include "Engines/ImageEngine/OncePerEncoderSetting.h"
#include "Engines/ImageEngine/SpeculativeQualitySearch.h"

#include <algorithm>
#include <memory>

std::optional<std::vector<uint8_t>> BinarySearchQualityTuner::encodeImageToData(const Bitmap& image,
                                                                                OutputFormat format, float quality,
                                                                                const ImageCodecs& codecs)
{
    std::optional<float> lossyQuality;
    if (isLossy(format))
        lossyQuality = quality;
    return codecs.encode(image, uniformType(format), lossyQuality);
}

QualityProbe QualitySearchState::probeOf(std::optional<std::vector<uint8_t>> encoding, int64_t targetSizeBytes)
{
    if (!encoding)
        return {Outcome::failed, {}};
    const Outcome outcome = fitsByteBudget(*encoding, targetSizeBytes) ? Outcome::fits : Outcome::tooLarge;
    return {outcome, std::move(*encoding)};
}

void QualitySearchState::apply(Outcome outcome, float quality)
{
    if (outcome == Outcome::fits)
        lower = quality;
    else if (outcome == Outcome::tooLarge)
        upper = quality;
}

namespace {

// One probe without a prepared encoder: only whether it fits matters, and its bytes when it does, so an encoder
// that can stop once over the budget is let do so.
QualityProbe probeWholeEncoding(const Bitmap& image, OutputFormat format, float quality, int64_t targetSizeBytes,
                                const ImageCodecs& codecs)
{
    if (codecs.encodeWithin) {
        const std::optional<float> lossyQuality = isLossy(format) ? std::optional<float>(quality) : std::nullopt;
        return codecs.encodeWithin(image, uniformType(format), lossyQuality, targetSizeBytes);
    }
    return QualitySearchState::probeOf(BinarySearchQualityTuner::encodeImageToData(image, format, quality, codecs),
                                       targetSizeBytes);
}

} // namespace

QualityProbe BinarySearchQualityTuner::encodeWithinBudget(const Bitmap& image, OutputFormat format, float quality,
                                                          int64_t targetSizeBytes, const ImageCodecs& codecs)
{
    if (isLossy(format) && codecs.prepareQualityEncoder) {
        if (ImageCodecs::QualityEncoder encoder = codecs.prepareQualityEncoder(image, uniformType(format), targetSizeBytes))
            return encoder(quality);
    }
    return probeWholeEncoding(image, format, quality, targetSizeBytes, codecs);
}

std::optional<TunedEncoding> BinarySearchQualityTuner::tuneQuality(const Bitmap& image, OutputFormat outputFormat,
                                                                   int64_t targetSizeBytes,
                                                                   const ImageCodecs& codecs,
                                                                   std::vector<float>* takenProbes)
{
    ImageCodecs::QualityEncoder encodeAt;
    if (isLossy(outputFormat) && codecs.prepareQualityEncoder)
        encodeAt = codecs.prepareQualityEncoder(image, uniformType(outputFormat), targetSizeBytes);
    // A prepared encoder already uses every core for each probe; otherwise probes themselves run in parallel.
    if (!encodeAt && !isLossy(outputFormat) && codecs.encodeWithin) {
        // Without a quality every probe makes the same file, so the first answer stands for all seven. Only where
        // encodings are judged against the budget anyway: then nothing tells the probes apart.
        auto first = std::make_shared<std::optional<QualityProbe>>();
        encodeAt = [&, first](float quality) {
            if (!*first)
                *first = probeWholeEncoding(image, outputFormat, quality, targetSizeBytes, codecs);
            return **first;
        };
    }
    const bool wholeEncodings = !encodeAt;
    if (wholeEncodings) {
        encodeAt = [&](float quality) {
            return probeWholeEncoding(image, outputFormat, quality, targetSizeBytes, codecs);
        };
    }
    if (isLossy(outputFormat) && codecs.encoderSetting) {
        encodeAt = oncePerEncoderSetting(std::move(encodeAt), [&](float quality) {
            return codecs.encoderSetting(uniformType(outputFormat), quality);
        });
    }
    if (wholeEncodings) {
        const int concurrentEncodes =
            codecs.concurrentEncodes > 0 ? codecs.concurrentEncodes : automaticConcurrentEncodes(image, outputFormat);
        if (concurrentEncodes > 1)
            return speculativeQualitySearch(encodeAt, concurrentEncodes, takenProbes);
    }

    QualitySearchState state;
    std::optional<TunedEncoding> best;
    for (int probe = 0; probe < probeCount; ++probe) {
        const float quality = state.nextQuality();
        if (takenProbes)
            takenProbes->push_back(quality);
        QualityProbe probeResult = encodeAt(quality);
        if (probeResult.outcome == QualityProbe::Outcome::fits)
            best = TunedEncoding{std::move(probeResult.bytes), quality};
        state.apply(probeResult.outcome, quality);
    }
    return best;
}

std::optional<std::pair<float, float>> BinarySearchQualityTuner::followingProbes(float quality)
{
    // Down the search's tree from its first probe to `quality`.
    QualitySearchState state;
    for (int probe = 0; probe < probeCount; ++probe) {
        const float probed = state.nextQuality();
        if (probed == quality) {
            if (probe + 1 == probeCount)
                return std::nullopt;
            QualitySearchState fitting = state;
            fitting.apply(QualityProbe::Outcome::fits, probed);
            QualitySearchState missing = state;
            missing.apply(QualityProbe::Outcome::tooLarge, probed);
            return std::pair{fitting.nextQuality(), missing.nextQuality()};
        }
        state.apply(quality > probed ? QualityProbe::Outcome::fits : QualityProbe::Outcome::tooLarge, probed);
    }
    return std::nullopt;
}

int BinarySearchQualityTuner::automaticConcurrentEncodes(const Bitmap& image, OutputFormat format)
{
    // Formats without a quality encode the same file at every probe: running more of them at once gains nothing.
    if (!isLossy(format))
        return 1;
    // Working memory of one encoding, in multiples of the decoded RGB image: libjpeg keeps a full frame of
    // coefficients (about 1x); x265 behind HEIC was measured at about 11x on a 2.5-megapixel photo.
    const std::size_t encoderFactor = format == OutputFormat::heic ? 12 : 1;
    const std::size_t imageBytes = std::max<std::size_t>(image.pixels.size(), 1);
    // Seven encodings are the three levels the search looks ahead.
    return std::min(ImageCodecs::concurrentJobs(imageBytes, encoderFactor * imageBytes), 7);
}

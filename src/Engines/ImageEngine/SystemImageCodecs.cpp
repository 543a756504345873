/*
 * Builds the process-wide set of codec functions by wrapping the platform's image routines in
 * lambdas. Opening, plain encoding, resampling and the encoder setting are passed straight on. The
 * encodings made against a byte budget go through `sizeLimitOf`, which turns the budget into an
 * encoder limit, and `probeOf`, which turns the encoder's answer into an outcome for the quality
 * search. For HEIC and JPEG the quality encoder keeps one prepared sweep for all its calls; other
 * types get an empty encoder.
 */
#include "Engines/ImageEngine/ImageCodecs.h"

#include "Engines/ImageEngine/BinarySearchQualityTuner.h"

#include "Platform/Image/BitmapResampler.h"
#include "Platform/Image/HeicQualitySweep.h"
#include "Platform/Image/ImageEncoder.h"
#include "Platform/Image/JpegEncoderQualitySweep.h"
#include "Platform/Image/WellFormedBitmap.h"

namespace {

// A byte budget as an encoder's size limit. A negative budget is met by nothing: a limit of 0 makes every
// encoding stop early as too large.
std::size_t sizeLimitOf(int64_t budgetBytes)
{
    return budgetBytes < 0 ? 0 : static_cast<std::size_t>(budgetBytes);
}

// The probe of an encoding made against the budget's limit.
QualityProbe probeOf(std::optional<LimitedEncoding> encoding, int64_t budgetBytes)
{
    if (!encoding)
        return {QualityProbe::Outcome::failed, {}};
    // The encoder gave up at the limit, so there are no bytes to hand on, only the verdict.
    if (encoding->overLimit)
        return {QualityProbe::Outcome::tooLarge, {}};
    // The signed budget goes along here, because the limit no longer tells a budget of -1 from one
    // of 0.
    return QualitySearchState::probeOf(std::move(encoding->bytes), budgetBytes);
}

} // namespace

const ImageCodecs& ImageCodecs::system()
{
    static const ImageCodecs codecs{
        [](const platformfiles::ReadableFile& file) { return ImageSource::open(file); },
        [](const Bitmap& image, UniformType type, std::optional<float> quality) {
            return encodeImage(image, type, quality);
        },
        [](const Bitmap& image, double width, double height) { return resampleBitmap(image, width, height); },
        [](const Bitmap& image, UniformType type, int64_t targetSizeBytes) -> QualityEncoder {
            const std::size_t limit = sizeLimitOf(targetSizeBytes);
            if (type == UniformType::heic) {
                if (!isWellFormedBitmap(image))
                    return {};
                std::shared_ptr<HeicQualitySweep> sweep;
                try {
                    // The HEIC sweep takes the limit once, when it is built, while the JPEG sweep
                    // below takes it with each call.
                    sweep = std::make_shared<HeicQualitySweep>(image, limit,
                                                               &BinarySearchQualityTuner::followingProbes);
                } catch (const std::bad_alloc&) {
                    return {};
                }
                // The encoder holds the sweep by shared pointer, so copies of it work on the same
                // sweep and keep it alive.
                return [sweep, targetSizeBytes](float quality) {
                    return probeOf(sweep->encodeWithin(quality), targetSizeBytes);
                };
            }
            if (type != UniformType::jpeg)
                return {};
            std::shared_ptr<const JpegEncoderQualitySweep> sweep = JpegEncoderQualitySweep::prepare(image, usableCores());
            if (!sweep)
                return {};
            return [sweep, limit, targetSizeBytes](float quality) {
                return probeOf(sweep->encodeWithin(quality, limit), targetSizeBytes);
            };
        },
        [](const Bitmap& image, UniformType type, std::optional<float> quality, int64_t sizeLimit) {
            return probeOf(encodeImageWithin(image, type, quality, sizeLimitOf(sizeLimit)), sizeLimit);
        },
        [](UniformType type, float quality) { return lossyEncoderSetting(type, quality); },
    };
    return codecs;
}

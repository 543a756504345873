#include "Engines/ImageEngine/ImageCodecs.h"

#include "Engines/ImageEngine/BinarySearchQualityTuner.h"

#include "Platform/Image/BitmapResampler.h"
#include "Platform/Image/ImageEncoder.h"
#include "Platform/Image/JpegEncoderQualitySweep.h"

const ImageCodecs& ImageCodecs::system()
{
    static const ImageCodecs codecs{
        [](const std::filesystem::path& path) { return ImageSource::open(path); },
        [](const Bitmap& image, UniformType type, std::optional<float> quality) {
            return encodeImage(image, type, quality);
        },
        [](const Bitmap& image, double width, double height) { return resampleBitmap(image, width, height); },
        [](const Bitmap& image, UniformType type, int64_t targetSizeBytes) -> QualityEncoder {
            if (type != UniformType::jpeg)
                return {};
            std::shared_ptr<const JpegEncoderQualitySweep> sweep = JpegEncoderQualitySweep::prepare(image, usableCores());
            if (!sweep)
                return {};
            return [sweep, targetSizeBytes](float quality) -> QualityProbe {
                // A negative budget fits nothing; a limit of 0 makes every probe stop early as too large.
                const std::size_t limit = targetSizeBytes < 0 ? 0 : static_cast<std::size_t>(targetSizeBytes);
                std::optional<JpegEncoderQualitySweep::LimitedEncoding> encoding = sweep->encodeWithin(quality, limit);
                if (!encoding)
                    return {QualityProbe::Outcome::failed, {}};
                if (encoding->overLimit)
                    return {QualityProbe::Outcome::tooLarge, {}};
                return QualitySearchState::probeOf(std::move(encoding->bytes), targetSizeBytes);
            };
        },
        [](const Bitmap& image, UniformType type, std::optional<float> quality, int64_t sizeLimit) -> QualityProbe {
            // A negative limit is met by nothing: one byte more than none is already over it.
            const std::size_t limit = sizeLimit < 0 ? 0 : static_cast<std::size_t>(sizeLimit);
            std::optional<LimitedEncoding> encoding = encodeImageWithin(image, type, quality, limit);
            if (!encoding)
                return {QualityProbe::Outcome::failed, {}};
            if (encoding->overLimit)
                return {QualityProbe::Outcome::tooLarge, {}};
            return QualitySearchState::probeOf(std::move(encoding->bytes), sizeLimit);
        },
        [](UniformType type, float quality) { return lossyEncoderSetting(type, quality); },
    };
    return codecs;
}

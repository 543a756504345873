#include "Engines/ImageEngine/ImageCodecs.h"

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
        [](const Bitmap& image, UniformType type) -> QualityEncoder {
            if (type != UniformType::jpeg)
                return {};
            std::shared_ptr<const JpegEncoderQualitySweep> sweep = JpegEncoderQualitySweep::prepare(image, usableCores());
            if (!sweep)
                return {};
            return [sweep](float quality) { return sweep->encode(quality); };
        },
    };
    return codecs;
}

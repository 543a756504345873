#include "Engines/ImageEngine/ImageCodecs.h"

#include "Platform/Image/BitmapResampler.h"
#include "Platform/Image/ImageEncoder.h"

const ImageCodecs& ImageCodecs::system()
{
    static const ImageCodecs codecs{
        [](const std::filesystem::path& path) { return ImageSource::open(path); },
        [](const Bitmap& image, UniformType type, std::optional<float> quality) {
            return encodeImage(image, type, quality);
        },
        [](const Bitmap& image, double width, double height) { return resampleBitmap(image, width, height); },
    };
    return codecs;
}

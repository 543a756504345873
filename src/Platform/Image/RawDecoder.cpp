#include "Platform/Image/ColorConversion.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"

#include <algorithm>
#include <cstring>
#include <libraw/libraw.h>
#include <memory>

namespace {
// libraw only counts damaged or missing sensor data and carries on; we want to know.
void noteDataError(void* data, const char*, const int)
{
    ++*static_cast<int*>(data);
}

std::string rawFailure(int code)
{
    return std::string("the RAW data cannot be decoded: ") + libraw_strerror(code);
}
} // namespace

std::optional<Bitmap> decodeRaw(std::span<const uint8_t> file, const DecodeRequest& request, std::string* whyNot)
{
    auto processor = std::make_unique<LibRaw>(); // large: keep it off the stack
    int dataErrors = 0;
    processor->set_dataerror_handler(noteDataError, &dataErrors);
    libraw_output_params_t& params = processor->imgdata.params;
    params.output_bps = 8;
    params.output_color = 1; // sRGB
    params.use_camera_wb = 1;

    // open_buffer only reads the buffer, despite its signature.
    int code = processor->open_buffer(const_cast<uint8_t*>(file.data()), file.size());
    if (code != LIBRAW_SUCCESS)
        return decodeFailure(whyNot, rawFailure(code));
    const libraw_image_sizes_t& sizes = processor->imgdata.sizes;
    if (!decodedDimensionsAllowed(sizes.width, sizes.height, whyNot) ||
        !decodedDimensionsAllowed(sizes.raw_width, sizes.raw_height, whyNot))
        return std::nullopt;
    // Half-size processing skips demosaicing: four times less work for a thumbnail that is small enough.
    const int longer = std::max<int>(sizes.width, sizes.height);
    params.half_size = request.minimumLongerSide > 0 && longer / 2 >= request.minimumLongerSide;

    if ((code = processor->unpack()) != LIBRAW_SUCCESS || (code = processor->dcraw_process()) != LIBRAW_SUCCESS)
        return decodeFailure(whyNot, rawFailure(code));
    if (dataErrors > 0)
        return decodeFailure(whyNot, "the RAW sensor data is damaged or incomplete");
    // The processed image comes out turned by the camera's orientation already.
    libraw_processed_image_t* image = processor->dcraw_make_mem_image(&code);
    if (!image)
        return decodeFailure(whyNot, rawFailure(code));
    struct Releaser {
        libraw_processed_image_t* image;
        ~Releaser() { LibRaw::dcraw_clear_mem(image); }
    } releaser{image};
    processor->recycle();
    if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != 8 || (image->colors != 3 && image->colors != 1))
        return decodeFailure(whyNot, "the RAW decoder returned an unexpected pixel format");

    Bitmap bitmap;
    bitmap.width = image->width;
    bitmap.height = image->height;
    const std::size_t pixelCount = std::size_t(image->width) * image->height;
    bitmap.pixels.resize(pixelCount * 3);
    if (image->colors == 3)
        std::memcpy(bitmap.pixels.data(), image->data, pixelCount * 3);
    else
        expandGreyToRgb(image->data, bitmap.pixels.data(), pixelCount, false);
    return bitmap;
}

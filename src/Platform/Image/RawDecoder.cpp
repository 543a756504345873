#include "Platform/Image/ColorConversion.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"

#include <algorithm>
#include <cstring>
#include <libraw/libraw.h>
#include <memory>
#include <vector>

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

// libraw and the count of data errors its handler keeps; large, so kept off the stack.
struct RawProcessor {
    LibRaw libraw;
    int dataErrors = 0;
};

// The processor with the file's metadata read and our output settings, the sensor data not yet unpacked.
std::unique_ptr<RawProcessor> openRaw(std::span<const uint8_t> file, std::string* whyNot)
{
    auto processor = std::make_unique<RawProcessor>();
    processor->libraw.set_dataerror_handler(noteDataError, &processor->dataErrors);
    libraw_output_params_t& params = processor->libraw.imgdata.params;
    params.output_bps = 8;
    params.output_color = 1; // sRGB
    params.use_camera_wb = 1;

    // open_buffer only reads the buffer, despite its signature.
    const int code = processor->libraw.open_buffer(const_cast<uint8_t*>(file.data()), file.size());
    if (code != LIBRAW_SUCCESS) {
        decodeFailure(whyNot, rawFailure(code));
        return nullptr;
    }
    const libraw_image_sizes_t& sizes = processor->libraw.imgdata.sizes;
    if (!decodedDimensionsAllowed(sizes.width, sizes.height, whyNot) ||
        !decodedDimensionsAllowed(sizes.raw_width, sizes.raw_height, whyNot))
        return nullptr;
    return processor;
}
} // namespace

std::optional<Bitmap> decodeRaw(std::span<const uint8_t> file, const DecodeRequest& request, std::string* whyNot)
{
    const std::unique_ptr<RawProcessor> opened = openRaw(file, whyNot);
    if (!opened)
        return std::nullopt;
    LibRaw* processor = &opened->libraw;
    libraw_output_params_t& params = processor->imgdata.params;
    const libraw_image_sizes_t& sizes = processor->imgdata.sizes;
    // Half-size processing skips demosaicing: four times less work for a thumbnail that is small enough.
    const int longer = std::max<int>(sizes.width, sizes.height);
    params.half_size = request.minimumLongerSide > 0 && longer / 2 >= request.minimumLongerSide;

    int code = LIBRAW_SUCCESS;
    if ((code = processor->unpack()) != LIBRAW_SUCCESS || (code = processor->dcraw_process()) != LIBRAW_SUCCESS)
        return decodeFailure(whyNot, rawFailure(code));
    if (opened->dataErrors > 0)
        return decodeFailure(whyNot, "the RAW sensor data is damaged or incomplete");
    // The developed picture is copied straight into the bitmap, turned by the camera's orientation on the way.
    int width = 0, height = 0, colors = 0, bits = 0;
    processor->get_mem_image_format(&width, &height, &colors, &bits);
    if (bits != 8 || (colors != 3 && colors != 1) || !decodedDimensionsAllowed(width, height, whyNot))
        return decodeFailure(whyNot, "the RAW decoder returned an unexpected pixel format");
    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    const std::size_t pixelCount = std::size_t(width) * height;
    bitmap.pixels.resize(pixelCount * 3);
    if (colors == 3) {
        code = processor->copy_mem_image(bitmap.pixels.data(), static_cast<int>(bitmap.rowBytes()), 0);
    } else {
        std::vector<uint8_t> grey(pixelCount);
        code = processor->copy_mem_image(grey.data(), width, 0);
        expandGreyToRgb(grey.data(), bitmap.pixels.data(), pixelCount, false);
    }
    if (code != LIBRAW_SUCCESS)
        return decodeFailure(whyNot, rawFailure(code));
    return bitmap;
}

std::optional<ImageDimensions> rawDimensions(std::span<const uint8_t> file)
{
    const std::unique_ptr<RawProcessor> opened = openRaw(file, nullptr);
    if (!opened)
        return std::nullopt;
    // Before processing, libraw tells the developed picture's size from the metadata: turned by the camera's
    // orientation, stretched for pixels that are not square.
    int width = 0, height = 0, colors = 0, bits = 0;
    opened->libraw.get_mem_image_format(&width, &height, &colors, &bits);
    return ImageDimensions{width, height};
}

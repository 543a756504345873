#include "Platform/Image/ColorConversion.h"
#include "Platform/Image/DeepSamples.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"
#include "Platform/Image/Orientation.h"
#include "Platform/Image/TiffStructure.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <vector>

namespace {
// Everything that must survive a jump out of libpng lives here, in the caller's frame.
struct PngDecoding {
    std::span<const uint8_t> file;
    std::size_t position = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Bitmap bitmap;
    std::vector<png_bytep> rows;
    char message[200] = {};
};

void onError(png_structp png, png_const_charp message)
{
    auto* state = static_cast<PngDecoding*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp)
{
    // Warnings concern ancillary chunks (an odd profile, a bad text chunk); the pixels are unaffected.
}

void readBytes(png_structp png, png_bytep destination, png_size_t length)
{
    auto* state = static_cast<PngDecoding*>(png_get_io_ptr(png));
    if (state->file.size() - state->position < length)
        png_error(png, "the file ends before the image data does");
    std::memcpy(destination, state->file.data() + state->position, length);
    state->position += length;
}

std::vector<uint8_t> readIccProfile(png_structp png, png_infop info)
{
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != PNG_INFO_iCCP)
        return {};
    return std::vector<uint8_t>(profile, profile + length);
}

Orientation readExifOrientation(png_structp png, png_infop info)
{
    png_uint_32 length = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &length, &exif) == 0 || exif == nullptr)
        return Orientation::up;
    return orientationFromTag(exifOrientation({exif, length}).value_or(1));
}

// Deflate turns one byte into at most 1032, so a file of n bytes cannot hold more than about 1032 n bytes of
// pixel data. A picture declaring more is refused before its memory is taken: a few hundred bytes could otherwise
// declare gigabytes that only fail once allocated and cleared.
bool pixelDataCanFit(uint64_t width, uint64_t height, uint64_t bitsPerPixel, uint64_t fileSize,
                     std::string* limitReason)
{
    constexpr uint64_t deflateLargestRatio = 1032;
    const uint64_t pixelDataBytes = width * height / 8 * bitsPerPixel;
    if (pixelDataBytes <= deflateLargestRatio * fileSize)
        return true;
    decodeFailure(limitReason, "the image declares " + std::to_string(width) + " by " + std::to_string(height) +
                                   " pixels, more than a file of " + std::to_string(fileSize) + " bytes can hold");
    return false;
}

// Runs libpng; a damaged file jumps back here and yields false. Only `state` is touched after the jump.
bool decompress(PngDecoding& state, std::string* limitReason)
{
    if (setjmp(png_jmpbuf(state.png)))
        return false;
    png_structp png = state.png;
    png_infop info = state.info;
    png_set_read_fn(png, &state, readBytes);
    png_set_user_limits(png, maximumDecodedSide, maximumDecodedSide);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!decodedDimensionsAllowed(width, height, limitReason))
        return false;
    if (!pixelDataCanFit(width, height, png_get_channels(png, info) * png_get_bit_depth(png, info), state.file.size(),
                         limitReason))
        return false;

    const png_byte colourType = png_get_color_type(png, info);
    const bool deep = png_get_bit_depth(png, info) == 16;
    // Palette, grey and tRNS transparency come out as RGB or RGBA; 16-bit samples as they are, in native order.
    png_set_expand(png);
    if (deep && std::endian::native == std::endian::little)
        png_set_swap(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const bool alpha = png_get_channels(png, info) == 4;

    Bitmap& bitmap = state.bitmap;
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    bitmap.layout = alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
    bitmap.iccProfile = rgbIccProfileOnly(readIccProfile(png, info));
    bitmap.form.grey = (colourType & PNG_COLOR_MASK_COLOR) == 0;
    bitmap.form.palette = colourType == PNG_COLOR_TYPE_PALETTE;
    const std::size_t samples = bitmap.rowBytes() * height;
    uint8_t* rows = nullptr;
    std::size_t rowStride = bitmap.rowBytes();
    if (deep) {
        bitmap.form.deepSamples.resize(samples);
        rows = reinterpret_cast<uint8_t*>(bitmap.form.deepSamples.data());
        rowStride *= sizeof(uint16_t);
    } else {
        bitmap.pixels.resize(samples);
        rows = bitmap.pixels.data();
    }
    state.rows.resize(height);
    for (png_uint_32 row = 0; row < height; ++row)
        state.rows[row] = rows + row * rowStride;
    png_read_image(png, state.rows.data());
    if (deep)
        bitmap.pixels = eightBitSamples(bitmap.form.deepSamples);
    png_read_end(png, info); // the EXIF chunk may follow the image data
    return true;
}
} // namespace

std::optional<Bitmap> decodePng(std::span<const uint8_t> file, std::string* whyNot)
{
    PngDecoding state;
    state.file = file;
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, onError, onWarning);
    if (!state.png)
        return decodeFailure(whyNot, "the PNG decoder could not start");
    state.info = png_create_info_struct(state.png);
    struct Destroyer {
        PngDecoding& state;
        ~Destroyer() { png_destroy_read_struct(&state.png, state.info ? &state.info : nullptr, nullptr); }
    } destroyer{state};
    if (!state.info)
        return decodeFailure(whyNot, "the PNG decoder could not start");

    std::string limitReason;
    if (!decompress(state, &limitReason)) {
        if (!limitReason.empty())
            return decodeFailure(whyNot, limitReason);
        return decodeFailure(whyNot, std::string("the PNG data is damaged: ") + state.message);
    }
    // PNG keeps orientation only in an optional EXIF chunk that may come after the pixels, so turning the picture
    // upright here costs one copy, and only for the rare file that asks for it.
    const Orientation orientation = readExifOrientation(state.png, state.info);
    state.rows.clear();
    return orientBitmap(std::move(state.bitmap), orientation);
}

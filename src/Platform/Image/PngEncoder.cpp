#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/PngImageData.h"

#include <new>

#include <png.h>

namespace {

struct PngOutput {
    std::vector<uint8_t>* bytes;
    bool outOfMemory = false;
};

void appendBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
    try {
        output->bytes->insert(output->bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        output->outOfMemory = true;
    }
    // png_error jumps away, so it is raised outside the catch block.
    if (output->outOfMemory) {
        png_error(png, "out of memory");
    }
}

void flushNothing(png_structp) {}

void ignoreWarning(png_structp, png_const_charp) {}

[[noreturn]] void jumpOnError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// libpng writes the signature, the header and the profile; the image data, filtered and deflated on several
// threads, goes in as ready-made IDAT chunks. libpng reports errors by jumping to png_jmpbuf; this frame holds
// nothing that needs destroying.
bool writePng(png_structp png, png_infop info, const Bitmap& image, std::span<const uint8_t> iccProfile,
              const std::vector<std::vector<uint8_t>>& imageData)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 image.hasAlpha() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!iccProfile.empty()) {
        png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, iccProfile.data(),
                     static_cast<png_uint_32>(iccProfile.size()));
    }
    png_write_info(png, info);
    for (const std::vector<uint8_t>& piece : imageData) {
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), piece.data(), piece.size());
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

} // namespace

EncodedImage encodePng(const Bitmap& image)
{
    // Adaptive row filters with zlib level 4: on a 20-megapixel photo this is about three times as fast as zlib's
    // default level 6 for half a percent more bytes, and on flat graphics the two are nearly equal. The
    // size-targeting search encodes a picture up to eighteen times, so the speed counts.
    constexpr int compressionLevel = 4;
    const auto imageData = compressPngImageData(image, compressionLevel);
    if (!imageData) {
        return std::nullopt;
    }
    // PNG limits each side to 2^31 - 1, which an int32_t width already respects.
    std::vector<uint8_t> bytes;
    try {
        std::size_t size = 1024 + image.iccProfile.size();
        for (const auto& piece : *imageData) {
            size += piece.size() + 12; // each chunk adds its length, type and checksum
        }
        bytes.reserve(size);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    PngOutput output{&bytes};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnError, ignoreWarning);
    if (!png) {
        return std::nullopt;
    }
    png_infop info = png_create_info_struct(png);
    bool written = false;
    if (info) {
        png_set_write_fn(png, &output, appendBytes, flushNothing);
        written = writePng(png, info, image, rgbIccProfile(image), *imageData);
    }
    png_destroy_write_struct(&png, &info);
    if (!written) {
        return std::nullopt;
    }
    return bytes;
}

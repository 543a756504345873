#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/LosslessSamples.h"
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

// What goes into the file: the header's colour type and depth, the palette, and the rows of samples.
struct PngLayout {
    int colourType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha; // up to the last entry that is not opaque
    LosslessSamples samples;
    std::vector<uint8_t> packedIndices;
    PngRows rows;
};

// Palette indices packed as tightly as the number of colours allows (1, 2, 4 or 8 bits), leftmost pixel in the
// highest bits, each row starting on a byte.
void packIndices(const Bitmap& image, const PaletteImage& palette, PngLayout& layout)
{
    const std::size_t colours = palette.colours.size();
    layout.bitDepth = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
    const int bits = layout.bitDepth;
    const std::size_t rowBytes = (std::size_t(image.width) * bits + 7) / 8;
    layout.packedIndices.assign(rowBytes * image.height, 0);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* indices = palette.indices.data() + std::size_t(y) * image.width;
        uint8_t* row = layout.packedIndices.data() + std::size_t(y) * rowBytes;
        for (int32_t x = 0; x < image.width; ++x) {
            const std::size_t bit = std::size_t(x) * bits;
            row[bit / 8] |= static_cast<uint8_t>(indices[x] << (8 - bits - bit % 8));
        }
    }
    layout.rows = {layout.packedIndices.data(), rowBytes, 1, image.height, false};
}

// A palette source that still has at most 256 colours stays a palette; otherwise grey, colour and depth are kept
// as the source had them (LosslessSamples). Nothing when memory runs out.
std::optional<PngLayout> layoutFor(const Bitmap& image)
{
    PngLayout layout;
    if (std::optional<PaletteImage> palette = paletteImageOf(image)) {
        layout.colourType = PNG_COLOR_TYPE_PALETTE;
        for (uint32_t colour : palette->colours) {
            layout.palette.push_back({static_cast<png_byte>(colour >> 24), static_cast<png_byte>(colour >> 16),
                                      static_cast<png_byte>(colour >> 8)});
            layout.paletteAlpha.push_back(static_cast<png_byte>(colour));
        }
        while (!layout.paletteAlpha.empty() && layout.paletteAlpha.back() == 255)
            layout.paletteAlpha.pop_back();
        packIndices(image, *palette, layout);
        return layout;
    }
    std::optional<LosslessSamples> samples = losslessSamplesOf(image, ByteOrder::bigEndian);
    if (!samples)
        return std::nullopt;
    layout.samples = std::move(*samples);
    const LosslessSamples& kept = layout.samples;
    layout.colourType = kept.grey ? (kept.alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                                  : (kept.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    layout.bitDepth = kept.bitsPerSample;
    layout.rows = {kept.data(image), kept.rowBytes(image.width),
                   static_cast<std::size_t>(kept.channels() * kept.bitsPerSample / 8), image.height, true};
    return layout;
}

// libpng writes the signature, the header, the palette and the profile; the image data, filtered and deflated on
// several threads, goes in as ready-made IDAT chunks. libpng reports errors by jumping to png_jmpbuf; this frame
// holds nothing that needs destroying.
bool writePng(png_structp png, png_infop info, const Bitmap& image, const PngLayout& layout,
              std::span<const uint8_t> iccProfile, std::vector<std::vector<uint8_t>>& imageData)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                 layout.bitDepth, layout.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!layout.palette.empty()) {
        png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
        if (!layout.paletteAlpha.empty())
            png_set_tRNS(png, info, layout.paletteAlpha.data(), static_cast<int>(layout.paletteAlpha.size()), nullptr);
    }
    if (!iccProfile.empty()) {
        png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, iccProfile.data(),
                     static_cast<png_uint_32>(iccProfile.size()));
    }
    png_write_info(png, info);
    // Each piece is let go once copied into the file, so the image data is not held twice.
    for (std::vector<uint8_t>& piece : imageData) {
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), piece.data(), piece.size());
        std::vector<uint8_t>().swap(piece);
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

} // namespace

EncodedImage encodePng(const Bitmap& image)
{
    std::optional<LimitedEncoding> encoding = encodePngWithin(image, SIZE_MAX);
    if (!encoding) {
        return std::nullopt;
    }
    return std::move(encoding->bytes);
}

std::optional<LimitedEncoding> encodePngWithin(const Bitmap& image, std::size_t sizeLimit)
{
    // Adaptive row filters with zlib level 4: on a 20-megapixel photo this is about three times as fast as zlib's
    // default level 6 for half a percent more bytes, and on flat graphics the two are nearly equal. The
    // size-targeting search encodes a picture up to eighteen times, so the speed counts.
    constexpr int compressionLevel = 4;
    const std::optional<PngLayout> layout = layoutFor(image);
    if (!layout) {
        return std::nullopt;
    }
    auto imageData = compressPngImageData(layout->rows, compressionLevel, sizeLimit);
    if (!imageData) {
        return std::nullopt;
    }
    if (imageData->overLimit) {
        return LimitedEncoding{true, {}};
    }
    // PNG limits each side to 2^31 - 1, which an int32_t width already respects.
    std::vector<uint8_t> bytes;
    try {
        std::size_t size = 1024 + image.iccProfile.size();
        for (const auto& piece : imageData->pieces) {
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
        written = writePng(png, info, image, *layout, rgbIccProfile(image), imageData->pieces);
    }
    png_destroy_write_struct(&png, &info);
    if (!written) {
        return std::nullopt;
    }
    return LimitedEncoding::judged(std::move(bytes), sizeLimit);
}

#include "Platform/Image/ColorConversion.h"
#include "Platform/Image/DeepSamples.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"
#include "Platform/Image/Orientation.h"
#include "Platform/Image/TiffMemoryFile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tiffio.h>
#include <vector>

namespace {
// No single allocation inside libtiff may exceed this, whatever a strip or tile claims to need.
constexpr tmsize_t maximumLibraryAllocation = tmsize_t(1) << 30;

// The first error libtiff reported, which says what is damaged.
struct TiffErrors {
    int count = 0;
    char first[300] = {};
};

int onError(TIFF*, void* userData, const char* module, const char* format, va_list arguments)
{
    auto* errors = static_cast<TiffErrors*>(userData);
    if (errors->count++ == 0) {
        char text[250];
        std::vsnprintf(text, sizeof text, format, arguments);
        std::snprintf(errors->first, sizeof errors->first, "%s: %s", module ? module : "TIFF", text);
    }
    return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1; // unknown tags and the like; errors decide whether the pixels are whole
}

std::vector<uint8_t> readIccProfile(TIFF* tiff)
{
    uint32_t length = 0;
    void* data = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &data) || !data)
        return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + length);
}

// Rows are fetched in bands of whole strips or tiles, so no strip is decompressed twice and the 32-bit raster
// stays a band, not a second copy of the picture (unless the file is one single strip).
uint32_t bandHeight(TIFF* tiff, uint32_t height)
{
    uint32_t rows = 0;
    if (TIFFIsTiled(tiff))
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &rows);
    else
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    return std::clamp<uint32_t>(rows, 1, height);
}

// libtiff's RGBA reader premultiplies straight (unassociated) alpha, which would lose colour precision where
// alpha is small. Declaring such samples premultiplied makes it pass them through as stored; returns whether the
// pixels it hands out are premultiplied.
bool readAlphaAsStored(TIFF* tiff)
{
    uint16_t count = 0;
    uint16_t* types = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &types) || count == 0)
        return true; // libtiff takes an unlabelled fourth sample of RGB as premultiplied alpha
    std::vector<uint16_t> relabelled(types, types + count);
    if (relabelled.front() != EXTRASAMPLE_UNASSALPHA)
        return true;
    relabelled.front() = EXTRASAMPLE_ASSOCALPHA;
    return !TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, count, relabelled.data());
}

// 16-bit grey or RGB samples, unsigned, interleaved, in strips, upright, with at most a straight alpha: the form
// read as stored below, so that the depth can be kept.
bool holdsDeepSamplesAsStored(TIFF* tiff, uint16_t orientationTag)
{
    uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, format = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    const bool colourSamplesFit = (photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4)) ||
                                  (photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2));
    if (bits != 16 || format != SAMPLEFORMAT_UINT || planar != PLANARCONFIG_CONTIG || !colourSamplesFit ||
        TIFFIsTiled(tiff) || orientationTag != ORIENTATION_TOPLEFT)
        return false;
    if (samples == 1 || samples == 3)
        return true;
    uint16_t count = 0;
    uint16_t* types = nullptr;
    return TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &types) && count == 1 && types[0] == EXTRASAMPLE_UNASSALPHA;
}

// Reads a picture that holdsDeepSamplesAsStored(): the 16-bit samples kept in the bitmap's form (grey spread over
// red, green and blue), the pixels rounded from them.
std::optional<Bitmap> decodeDeepTiff(TIFF* tiff, uint32_t width, uint32_t height, const TiffErrors& errors,
                                     std::string* whyNot)
{
    uint16_t samples = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const bool grey = samples <= 2;
    const bool alpha = samples == 2 || samples == 4;
    Bitmap bitmap;
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    bitmap.layout = alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
    bitmap.iccProfile = rgbIccProfileOnly(readIccProfile(tiff));
    bitmap.form.grey = grey;
    if (TIFFScanlineSize64(tiff) != static_cast<uint64_t>(width) * samples * sizeof(uint16_t))
        return decodeFailure(whyNot, "this TIFF's rows have an unexpected size");
    std::vector<uint16_t> stored(std::size_t(width) * samples);
    std::vector<uint16_t>& deep = bitmap.form.deepSamples;
    // Reserved, not cleared: memory is taken as rows arrive, so a small file declaring a huge picture fails early.
    deep.reserve(bitmap.rowBytes() * height);
    for (uint32_t row = 0; row < height; ++row) {
        if (TIFFReadScanline(tiff, stored.data(), row, 0) < 0 || errors.count > 0)
            return decodeFailure(whyNot, std::string("the TIFF data is damaged: ") + errors.first);
        for (uint32_t x = 0; x < width; ++x) {
            const uint16_t* pixel = stored.data() + std::size_t(x) * samples;
            if (grey)
                deep.insert(deep.end(), {pixel[0], pixel[0], pixel[0]});
            else
                deep.insert(deep.end(), pixel, pixel + 3);
            if (alpha)
                deep.push_back(pixel[samples - 1]);
        }
    }
    bitmap.pixels = eightBitSamples(deep);
    return bitmap;
}

// The first directory's stored dimensions and orientation tag.
struct TiffLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t orientationTag = ORIENTATION_TOPLEFT;
};

TiffLayout readLayout(TIFF* tiff)
{
    TiffLayout layout;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &layout.orientationTag);
    return layout;
}

struct RgbaImageEnd {
    TIFFRGBAImage* image;
    ~RgbaImageEnd() { TIFFRGBAImageEnd(image); }
};

std::optional<Bitmap> decodeOpenTiff(TIFF* tiff, const TiffErrors& errors, std::string* whyNot)
{
    const auto [width, height, orientationTag] = readLayout(tiff);
    if (!decodedDimensionsAllowed(width, height, whyNot))
        return std::nullopt;
    if (holdsDeepSamplesAsStored(tiff, orientationTag))
        return decodeDeepTiff(tiff, width, height, errors, whyNot);

    const bool premultiplied = readAlphaAsStored(tiff);
    char message[1024] = {};
    TIFFRGBAImage image{};
    if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&image, tiff, 1, message))
        return decodeFailure(whyNot, std::string("this TIFF cannot be decoded: ") + message);
    RgbaImageEnd end{&image};
    // libtiff would only mirror for the orientation tag; rows are taken as stored and turned below, all eight ways.
    image.orientation = ORIENTATION_TOPLEFT;
    image.req_orientation = ORIENTATION_TOPLEFT;

    Bitmap bitmap;
    bitmap.iccProfile = rgbIccProfileOnly(readIccProfile(tiff));
    uint16_t photometric = 0, samples = 0, extraSamples = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraSamples, &extraTypes);
    bitmap.form.grey = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) &&
                       (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                       samples - extraSamples == 1;
    const bool alpha = image.alpha != 0;
    OrientedRowWriter writer(bitmap, static_cast<int32_t>(width), static_cast<int32_t>(height),
                             alpha ? PixelLayout::rgba8 : PixelLayout::rgb8, orientationFromTag(orientationTag));
    const uint32_t band = bandHeight(tiff, height);
    std::vector<uint32_t> raster(std::size_t(width) * band);
    const std::size_t rasterRowBytes = std::size_t(width) * sizeof(uint32_t);
    for (uint32_t top = 0; top < height; top += band) {
        const uint32_t rows = std::min(band, height - top);
        image.row_offset = static_cast<int>(top);
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster.data(), width, rows) || errors.count > 0)
            return decodeFailure(whyNot, std::string("the TIFF data is damaged: ") + errors.first);
        // Each raster row is packed into RGB or RGBA bytes at its own start: the writes never overtake the reads.
        auto* bytes = reinterpret_cast<uint8_t*>(raster.data());
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* source = raster.data() + std::size_t(r) * width;
            uint8_t* out = bytes + r * rasterRowBytes;
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t pixel = source[x];
                *out++ = static_cast<uint8_t>(TIFFGetR(pixel));
                *out++ = static_cast<uint8_t>(TIFFGetG(pixel));
                *out++ = static_cast<uint8_t>(TIFFGetB(pixel));
                if (alpha)
                    *out++ = static_cast<uint8_t>(TIFFGetA(pixel));
            }
            if (alpha && premultiplied)
                unpremultiplyRgba(bytes + r * rasterRowBytes, width);
        }
        constexpr uint32_t turnRows = 16; // small bands turn fastest: see OrientedRowWriter::writeRows
        for (uint32_t r = 0; r < rows; r += turnRows)
            writer.writeRows(static_cast<int32_t>(top + r), static_cast<int32_t>(std::min(turnRows, rows - r)),
                             bytes + r * rasterRowBytes, rasterRowBytes);
    }
    writer.finish();
    return bitmap;
}

// libtiff on `file` with its first directory read, later errors collected in `errors`; null, with the reason in
// `whyNot`, when it refuses.
TiffPointer openTiff(TiffMemoryFile& file, TiffErrors& errors, std::string* whyNot)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        decodeFailure(whyNot, "the TIFF decoder could not start");
        return nullptr;
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, maximumLibraryAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    // "m": never memory-map; the bytes are already in memory and stay read-only.
    TiffPointer tiff(file.open("rm", options));
    TIFFOpenOptionsFree(options);
    if (!tiff)
        decodeFailure(whyNot, std::string("the TIFF structure is damaged: ") + errors.first);
    return tiff;
}
} // namespace

std::optional<Bitmap> decodeTiff(std::span<const uint8_t> bytes, std::string* whyNot)
{
    TiffErrors errors;
    TiffMemoryFile file(bytes);
    const TiffPointer tiff = openTiff(file, errors, whyNot);
    if (!tiff)
        return std::nullopt;
    return decodeOpenTiff(tiff.get(), errors, whyNot);
}

std::optional<ImageDimensions> tiffDimensions(std::span<const uint8_t> bytes)
{
    TiffErrors errors;
    TiffMemoryFile file(bytes);
    const TiffPointer tiff = openTiff(file, errors, nullptr);
    if (!tiff)
        return std::nullopt;
    const TiffLayout layout = readLayout(tiff.get());
    return uprightDimensions({layout.width, layout.height}, orientationFromTag(layout.orientationTag));
}

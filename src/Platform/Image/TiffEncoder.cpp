#include "Platform/Image/EncoderBackends.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <tiffio.h>

namespace {

// A growable in-memory file for libtiff's client interface. libtiff seeks back to patch offsets, so writes land
// at the current position rather than at the end.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
};

MemoryFile& fileOf(thandle_t handle)
{
    return *static_cast<MemoryFile*>(handle);
}

tmsize_t readFile(thandle_t handle, void* buffer, tmsize_t size)
{
    MemoryFile& file = fileOf(handle);
    if (size < 0 || file.position >= file.bytes.size()) {
        return 0;
    }
    const auto count = std::min<uint64_t>(static_cast<uint64_t>(size), file.bytes.size() - file.position);
    std::memcpy(buffer, file.bytes.data() + file.position, count);
    file.position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t writeFile(thandle_t handle, void* buffer, tmsize_t size)
{
    MemoryFile& file = fileOf(handle);
    if (size < 0) {
        return -1;
    }
    const uint64_t end = file.position + static_cast<uint64_t>(size);
    try {
        if (end > file.bytes.size()) {
            file.bytes.resize(end);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(file.bytes.data() + file.position, buffer, static_cast<std::size_t>(size));
    file.position = end;
    return size;
}

toff_t seekFile(thandle_t handle, toff_t offset, int whence)
{
    MemoryFile& file = fileOf(handle);
    const uint64_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.bytes.size() : 0;
    file.position = base + offset;
    return file.position;
}

int closeFile(thandle_t)
{
    return 0;
}

toff_t fileSize(thandle_t handle)
{
    return fileOf(handle).bytes.size();
}

int mapNothing(thandle_t, void**, toff_t*)
{
    return 0;
}

void unmapNothing(thandle_t, void*, toff_t) {}

// Failures come back as return values; the messages would only clutter the terminal.
int silence(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct OptionsFreer {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

bool writeTiff(TIFF* tiff, const Bitmap& image, std::span<const uint8_t> iccProfile)
{
    const auto samples = static_cast<uint16_t>(image.channels());
    const std::size_t rowBytes = image.rowBytes();
    // Deflate with horizontal differencing: lossless, read by every TIFF reader, and smaller than LZW on photos.
    // Strips of about 256 KB keep the compressor's window busy without holding much memory.
    const auto rowsPerStrip = static_cast<uint32_t>(std::max<std::size_t>(1, 256 * 1024 / rowBytes));
    bool fieldsSet = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width))
                     && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height))
                     && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8)
                     && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples)
                     && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB)
                     && TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)
                     && TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT)
                     && TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE)
                     && TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL)
                     && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (fieldsSet && image.hasAlpha()) {
        const uint16_t extraSample = EXTRASAMPLE_UNASSALPHA;
        fieldsSet = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extraSample);
    }
    if (fieldsSet && !iccProfile.empty()) {
        fieldsSet = TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(iccProfile.size()),
                                 iccProfile.data());
    }
    if (!fieldsSet) {
        return false;
    }
    // The predictor differences the row in place, so each row is handed over as a copy.
    std::vector<uint8_t> row(rowBytes);
    for (int32_t y = 0; y < image.height; ++y) {
        std::memcpy(row.data(), image.pixels.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
        if (TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) < 0) {
            return false;
        }
    }
    return TIFFWriteDirectory(tiff) != 0;
}

} // namespace

EncodedImage encodeTiff(const Bitmap& image)
{
    try {
        const std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
        if (!options) {
            return std::nullopt;
        }
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), silence, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), silence, nullptr);
        MemoryFile file;
        bool written = false;
        {
            // "w" writes classic TIFF, which every reader takes; libtiff fails cleanly past its 4 GB limit.
            const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt(
                "memory", "w", &file, readFile, writeFile, seekFile, closeFile, fileSize, mapNothing, unmapNothing,
                options.get()));
            written = tiff && writeTiff(tiff.get(), image, rgbIccProfile(image));
        }
        if (!written) {
            return std::nullopt;
        }
        return std::move(file.bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/ParallelWork.h"
#include "Platform/Image/TiffMemoryFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <tiffio.h>
#include <zlib.h>

namespace {

// Deflate with horizontal differencing: lossless, read by every TIFF reader, and smaller than LZW on photos.
constexpr int deflateLevel = 6;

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

// One strip of rows, differenced horizontally (each sample minus the same sample of the pixel to its left, as the
// predictor tag tells readers) and deflated as a zlib stream.
bool compressStrip(const Bitmap& image, uint32_t strip, uint32_t rowsPerStrip, std::vector<uint8_t>& out)
{
    try {
        const std::size_t rowBytes = image.rowBytes();
        const std::size_t channels = image.channels();
        const std::size_t firstRow = static_cast<std::size_t>(strip) * rowsPerStrip;
        const std::size_t rows = std::min<std::size_t>(rowsPerStrip, static_cast<std::size_t>(image.height) - firstRow);
        const auto source = image.pixels.begin() + static_cast<std::ptrdiff_t>(firstRow * rowBytes);
        std::vector<uint8_t> differenced(source, source + static_cast<std::ptrdiff_t>(rows * rowBytes));
        for (std::size_t row = 0; row < rows; ++row) {
            uint8_t* samples = differenced.data() + row * rowBytes;
            for (std::size_t i = rowBytes - 1; i >= channels; --i) {
                samples[i] = static_cast<uint8_t>(samples[i] - samples[i - channels]);
            }
        }
        uLongf size = compressBound(differenced.size());
        out.resize(size);
        if (compress2(out.data(), &size, differenced.data(), differenced.size(), deflateLevel) != Z_OK) {
            return false;
        }
        out.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Strips are independent streams, so batches of them are compressed on several threads and then handed to
// libtiff, in order, as finished raw strips. Batches bound the memory held at once.
bool writeStrips(TIFF* tiff, const Bitmap& image, uint32_t rowsPerStrip)
{
    const uint32_t stripCount = (static_cast<uint32_t>(image.height) + rowsPerStrip - 1) / rowsPerStrip;
    constexpr uint32_t stripsPerBatch = 64;
    std::vector<std::vector<uint8_t>> compressed(std::min(stripCount, stripsPerBatch));
    for (uint32_t first = 0; first < stripCount; first += stripsPerBatch) {
        const uint32_t count = std::min(stripsPerBatch, stripCount - first);
        std::atomic<bool> failed{false};
        runInParallel(static_cast<int>(count), count > 1 ? imageWorkerCount() : 1, [&](int item, unsigned) {
            if (!compressStrip(image, first + static_cast<uint32_t>(item), rowsPerStrip, compressed[item])) {
                failed = true;
            }
        });
        if (failed) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (TIFFWriteRawStrip(tiff, first + i, compressed[i].data(), static_cast<tmsize_t>(compressed[i].size()))
                < 0) {
                return false;
            }
        }
    }
    return true;
}

bool writeTiff(TIFF* tiff, const Bitmap& image, std::span<const uint8_t> iccProfile)
{
    const auto samples = static_cast<uint16_t>(image.channels());
    const std::size_t rowBytes = image.rowBytes();
    // Strips of about 256 KB keep the compressor's window busy and give the threads many pieces to share.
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
    return writeStrips(tiff, image, rowsPerStrip) && TIFFWriteDirectory(tiff) != 0;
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
        TiffMemoryFile file;
        bool written = false;
        {
            // "w" writes classic TIFF, which every reader takes; libtiff fails cleanly past its 4 GB limit.
            const std::unique_ptr<TIFF, TiffCloser> tiff(file.open("w", options.get()));
            written = tiff && writeTiff(tiff.get(), image, rgbIccProfile(image));
        }
        if (!written) {
            return std::nullopt;
        }
        return file.takeWritten();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

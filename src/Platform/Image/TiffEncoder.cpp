#include "Platform/Image/EncoderBackends.h"
#include "Platform/Image/LosslessSamples.h"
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

struct OptionsFreer {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// The samples to write and how they are laid out.
struct TiffSamples {
    const LosslessSamples& kept;
    const uint8_t* data;
    std::size_t rowBytes;
    int32_t height;
};

// Each sample minus the same sample of the pixel to its left, as the horizontal predictor tells readers, in
// place, from the right so every subtraction still sees the original neighbour.
template <typename Sample>
void differenceRow(uint8_t* row, std::size_t rowBytes, std::size_t channels)
{
    auto* samples = reinterpret_cast<Sample*>(row);
    const std::size_t count = rowBytes / sizeof(Sample);
    for (std::size_t i = count - 1; i >= channels; --i) {
        samples[i] = static_cast<Sample>(samples[i] - samples[i - channels]);
    }
}

// One strip of rows, differenced horizontally and deflated as a zlib stream.
bool compressStrip(const TiffSamples& samples, uint32_t strip, uint32_t rowsPerStrip, std::vector<uint8_t>& out)
{
    try {
        const std::size_t rowBytes = samples.rowBytes;
        const auto channels = static_cast<std::size_t>(samples.kept.channels());
        const std::size_t firstRow = static_cast<std::size_t>(strip) * rowsPerStrip;
        const std::size_t rows = std::min<std::size_t>(rowsPerStrip, static_cast<std::size_t>(samples.height) - firstRow);
        const uint8_t* source = samples.data + firstRow * rowBytes;
        std::vector<uint8_t> differenced(source, source + rows * rowBytes);
        for (std::size_t row = 0; row < rows; ++row) {
            uint8_t* start = differenced.data() + row * rowBytes;
            if (samples.kept.bitsPerSample == 16) {
                differenceRow<uint16_t>(start, rowBytes, channels);
            } else {
                differenceRow<uint8_t>(start, rowBytes, channels);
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

enum class WriteOutcome { written, overLimit, failed };

// Strips are independent streams, so batches of them are compressed on several threads and then handed to
// libtiff, in order, as finished raw strips. Batches bound the memory held at once. Once the strips written
// exceed `sizeLimit` bytes, the file can only be larger: writing stops.
WriteOutcome writeStrips(TIFF* tiff, const TiffSamples& samples, uint32_t rowsPerStrip, std::size_t sizeLimit)
{
    std::size_t writtenBytes = 0;
    const uint32_t stripCount = (static_cast<uint32_t>(samples.height) + rowsPerStrip - 1) / rowsPerStrip;
    // Two strips for each of eight threads: enough to keep them busy, while the compressed batch stays a few MB.
    constexpr uint32_t stripsPerBatch = 16;
    std::vector<std::vector<uint8_t>> compressed(std::min(stripCount, stripsPerBatch));
    for (uint32_t first = 0; first < stripCount; first += stripsPerBatch) {
        const uint32_t count = std::min(stripsPerBatch, stripCount - first);
        std::atomic<bool> failed{false};
        runInParallel(static_cast<int>(count), count > 1 ? imageWorkerCount() : 1, [&](int item, unsigned) {
            if (!compressStrip(samples, first + static_cast<uint32_t>(item), rowsPerStrip, compressed[item])) {
                failed = true;
            }
        });
        if (failed) {
            return WriteOutcome::failed;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (TIFFWriteRawStrip(tiff, first + i, compressed[i].data(), static_cast<tmsize_t>(compressed[i].size()))
                < 0) {
                return WriteOutcome::failed;
            }
            writtenBytes += compressed[i].size();
        }
        if (writtenBytes > sizeLimit) {
            return WriteOutcome::overLimit;
        }
    }
    return WriteOutcome::written;
}

WriteOutcome writeTiff(TIFF* tiff, const Bitmap& image, const LosslessSamples& kept,
                       std::span<const uint8_t> iccProfile, std::size_t sizeLimit)
{
    const TiffSamples samples{kept, kept.data(image), kept.rowBytes(image.width), image.height};
    // Strips of about 256 KB keep the compressor's window busy and give the threads many pieces to share.
    const auto rowsPerStrip = static_cast<uint32_t>(std::max<std::size_t>(1, 256 * 1024 / samples.rowBytes));
    bool fieldsSet = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width))
                     && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height))
                     && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kept.bitsPerSample)
                     && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(kept.channels()))
                     && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kept.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB)
                     && TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)
                     && TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT)
                     && TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE)
                     && TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL)
                     && TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (fieldsSet && kept.alpha) {
        const uint16_t extraSample = EXTRASAMPLE_UNASSALPHA;
        fieldsSet = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extraSample);
    }
    if (fieldsSet && !iccProfile.empty()) {
        fieldsSet = TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(iccProfile.size()),
                                 iccProfile.data());
    }
    if (!fieldsSet) {
        return WriteOutcome::failed;
    }
    const WriteOutcome strips = writeStrips(tiff, samples, rowsPerStrip, sizeLimit);
    if (strips != WriteOutcome::written) {
        return strips;
    }
    return TIFFWriteDirectory(tiff) != 0 ? WriteOutcome::written : WriteOutcome::failed;
}

} // namespace

EncodedImage encodeTiff(const Bitmap& image)
{
    std::optional<LimitedEncoding> encoding = encodeTiffWithin(image, SIZE_MAX);
    if (!encoding) {
        return std::nullopt;
    }
    return std::move(encoding->bytes);
}

std::optional<LimitedEncoding> encodeTiffWithin(const Bitmap& image, std::size_t sizeLimit)
{
    try {
        const std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
        if (!options) {
            return std::nullopt;
        }
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), silence, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), silence, nullptr);
        TiffMemoryFile file;
        WriteOutcome outcome = WriteOutcome::failed;
        {
            // "w" writes classic TIFF, which every reader takes; libtiff fails cleanly past its 4 GB limit.
            const TiffPointer tiff(file.open("w", options.get()));
            // Written in this machine's byte order, which the file header records.
            const std::optional<LosslessSamples> kept = losslessSamplesOf(image, ByteOrder::native);
            if (tiff && kept) {
                outcome = writeTiff(tiff.get(), image, *kept, rgbIccProfile(image), sizeLimit);
            }
        }
        if (outcome == WriteOutcome::overLimit) {
            return LimitedEncoding{true, {}};
        }
        if (outcome == WriteOutcome::failed) {
            return std::nullopt;
        }
        std::vector<uint8_t> bytes = file.takeWritten();
        return LimitedEncoding::judged(std::move(bytes), sizeLimit);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

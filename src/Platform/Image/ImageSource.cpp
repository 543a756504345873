/*
 * Opens an image file, reads it into memory and decodes it from there, at full size or as a
 * thumbnail. Opening goes in stages: the file's kind and size are checked, its first bytes must
 * show a known format, and only then is the rest read and the format settled on the whole content.
 * The resulting source holds those bytes and the format, which selects the decoder or the header
 * reader for each later request, so the file itself is no longer needed. Failures come back as an
 * empty result, with a reason where the caller gave a string for it. A lighter check stops after
 * the first bytes.
 */
#include "Platform/Image/ImageSource.h"

#include "Platform/Files/ReadableFile.h"
#include "Platform/Image/BitmapResampler.h"
#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageDecoders.h"
#include "Platform/Image/ImageFormatRecognition.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Image files are read whole; anything larger than this is refused rather than pulled into memory.
constexpr int64_t maximumFileSize = int64_t(2) << 30;

// Fills `bytes` from `filled` on; false with errno set on a read error. A file that shrank meanwhile leaves
// `bytes` shorter, for the decoder to judge.
bool readInto(int descriptor, std::vector<uint8_t>& bytes, std::size_t filled)
{
    // One read may return less than was asked for, so the loop goes on until the buffer is full or
    // the file ends. A read interrupted by a signal has failed without a real error and is simply
    // repeated.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return true;
}

// The file's first bytes, enough to recognise every format we read, once the opened file shows as a regular file
// with content that starts like an image.
std::optional<std::vector<uint8_t>> readImageHeader(const platformfiles::ReadableFile& file,
                                                    const std::string& name,
                                                    std::string* whyNot)
{
    // Anything but an opened file leaves here, before its status or descriptor is used.
    switch (file.outcome()) {
    case platformfiles::ReadableFile::Outcome::opened:
        break;
    case platformfiles::ReadableFile::Outcome::linkOfAnotherUser:
        return decodeFailure(whyNot, file.refusedLink().string()
                                         + " is a link that another user placed in a folder others can write");
    case platformfiles::ReadableFile::Outcome::linkInAnotherUsersFolder:
        return decodeFailure(whyNot, file.refusedLink().string()
                                         + " is another user's link in a folder that another user owns");
    case platformfiles::ReadableFile::Outcome::failed:
        return decodeFailure(whyNot, "cannot open " + name + ": " + std::strerror(file.openError()));
    }
    const struct stat& status = file.status();
    if (S_ISDIR(status.st_mode))
        return decodeFailure(whyNot, name + " is a folder, not an image file");
    // Devices and pipes are turned away before the first read, which could otherwise wait for data
    // that never comes.
    if (!S_ISREG(status.st_mode))
        return decodeFailure(whyNot, name + " is not a regular file");
    if (status.st_size == 0)
        return decodeFailure(whyNot, name + " is empty");

    constexpr std::size_t headerSize = 4096;
    // A file shorter than the header size gets a buffer of its own length: 100 bytes for a
    // 100-byte file, 4096 for a 10,000-byte one.
    std::vector<uint8_t> bytes(std::min<std::size_t>(headerSize, static_cast<std::size_t>(status.st_size)));
    if (!readInto(file.descriptor(), bytes, 0))
        return decodeFailure(whyNot, "cannot read " + name + ": " + std::strerror(errno));
    // The status promised content, but the file may have been emptied between that and the read.
    if (bytes.empty())
        return decodeFailure(whyNot, name + " is empty");
    if (!recogniseImageFormat(bytes))
        return decodeFailure(whyNot, name + " holds no image format we can read");
    return bytes;
}

// The whole file, once its first bytes show an image format: a large file of another kind is not read.
std::optional<std::vector<uint8_t>> readImageFile(const platformfiles::ReadableFile& file,
                                                  const std::string& name,
                                                  std::string* whyNot)
{
    std::optional<std::vector<uint8_t>> bytes = readImageHeader(file, name, whyNot);
    if (!bytes)
        return std::nullopt;
    // The limit is tested after the header, so a huge file of another kind is reported as no image
    // rather than as too large. A file of exactly the maximum size still passes.
    if (file.status().st_size > maximumFileSize)
        return decodeFailure(whyNot, name + " is too large to be read as an image");
    const std::size_t header = bytes->size();
    // Growing the vector keeps the header bytes, and the descriptor already stands just behind
    // them, so reading continues without a seek: for 10,000 bytes, 4096 are there and 5904 follow.
    // The size comes from the status, so bytes appended to the file since then are left out.
    bytes->resize(static_cast<std::size_t>(file.status().st_size));
    if (!readInto(file.descriptor(), *bytes, header))
        return decodeFailure(whyNot, "cannot read " + name + ": " + std::strerror(errno));
    return bytes;
}

// Nothing in the object changes after construction, and decoders receive a view of its bytes
// rather than a copy. The format must be the one recognised from these same bytes, since it alone
// decides which decoder reads them.
class FileImageSource final : public ImageSource {
public:
    FileImageSource(std::vector<uint8_t> bytes, ImageFileFormat format, mode_t permissions)
        : m_bytes(std::move(bytes))
        , m_format(format)
        , m_permissions(permissions)
    {
    }

    ImageFileFormat format() const override { return m_format; }

    mode_t filePermissions() const override { return m_permissions; }

    std::optional<Bitmap> decodeFirstImage(std::string* whyNot) const override
    {
        return decode(DecodeRequest{}, whyNot);
    }

    std::optional<ImageDimensions> uprightDimensions() const override
    {
        const std::optional<ImageDimensions> dimensions = readDimensions();
        if (!dimensions || !decodedDimensionsAllowed(dimensions->width, dimensions->height, nullptr))
            return std::nullopt;
        return dimensions;
    }

    // Works in two steps: the decoder may deliver a reduced picture whose longer side is still at
    // least the requested size, then the resampler brings it down to that size. Decoders that take
    // no request deliver the full picture, so the second step does all the work for them.
    std::optional<Bitmap> decodeThumbnail(int maxPixelSize) const override
    {
        if (maxPixelSize <= 0)
            return std::nullopt;
        auto image = decode(DecodeRequest{maxPixelSize}, nullptr);
        // A failed decode and a picture that already fits both leave unchanged, which is what
        // keeps small pictures from being enlarged.
        if (!image || std::max(image->width, image->height) <= maxPixelSize)
            return image;
        // Exact integer sizes, so the resampler's truncation cannot lose a pixel to rounding.
        const double longer = std::max(image->width, image->height);
        const double shorter = std::min(image->width, image->height);
        // For 4000 x 3000 at 256, the shorter side is 3000 * 256 / 4000 = 192. A strip of 10,000 x
        // 10 would come to 0.256 and round to zero, so at least one pixel is kept.
        const double scaledShorter = std::max(1.0, std::round(shorter * maxPixelSize / longer));
        const bool wide = image->width >= image->height;
        return resampleBitmap(*image, wide ? maxPixelSize : scaledShorter, wide ? scaledShorter : maxPixelSize);
    }

private:
    // Reads only headers, and running out of memory counts as unreadable dimensions here, as this
    // path has no reason to report.
    std::optional<ImageDimensions> readDimensions() const
    {
        const std::span<const uint8_t> file(m_bytes);
        try {
            switch (m_format) {
            case ImageFileFormat::jpeg: return jpegDimensions(file);
            case ImageFileFormat::png: return pngDimensions(file);
            case ImageFileFormat::webp: return webpDimensions(file);
            case ImageFileFormat::heif: return heifDimensions(file);
            case ImageFileFormat::tiff: return tiffDimensions(file);
            case ImageFileFormat::bmp: return bmpDimensions(file);
            case ImageFileFormat::gif: return gifDimensions(file);
            case ImageFileFormat::raw: return rawDimensions(file);
            }
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Both full decoding and thumbnails pass through here. Only the JPEG, HEIF and RAW decoders
    // are given the request; the others ignore any wish for a smaller picture.
    std::optional<Bitmap> decode(const DecodeRequest& request, std::string* whyNot) const
    {
        const std::span<const uint8_t> file(m_bytes);
        try {
            switch (m_format) {
            case ImageFileFormat::jpeg: return decodeJpeg(file, request, whyNot);
            case ImageFileFormat::png: return decodePng(file, whyNot);
            case ImageFileFormat::webp: return decodeWebp(file, whyNot);
            case ImageFileFormat::heif: return decodeHeif(file, request, whyNot);
            case ImageFileFormat::tiff: return decodeTiff(file, whyNot);
            case ImageFileFormat::bmp: return decodeBmp(file, whyNot);
            case ImageFileFormat::gif: return decodeGif(file, whyNot);
            case ImageFileFormat::raw: return decodeRaw(file, request, whyNot);
            }
        } catch (const std::bad_alloc&) {
            // Exceptions for lack of memory end here, so a picture too big for this machine
            // becomes an ordinary decode failure for the caller.
            return decodeFailure(whyNot, "not enough memory to decode the image");
        } catch (const std::length_error&) {
            // Standard containers throw this instead of `bad_alloc` when asked for more elements
            // than they can ever hold, so it is reported the same way.
            return decodeFailure(whyNot, "not enough memory to decode the image");
        }
        return decodeFailure(whyNot, "unknown image format");
    }

    std::vector<uint8_t> m_bytes; // the whole file, so decoding never sees it change underneath
    ImageFileFormat m_format;
    mode_t m_permissions;
};
} // namespace

std::unique_ptr<ImageSource> ImageSource::open(const std::filesystem::path& path, std::string* whyNot)
{
    // The temporary file object lives until the whole call has returned, so its descriptor stays
    // open throughout the reading.
    return open(platformfiles::ReadableFile::open(path), whyNot);
}

std::unique_ptr<ImageSource> ImageSource::open(const platformfiles::ReadableFile& file, std::string* whyNot)
{
    const std::string name = file.path().string();
    auto bytes = readImageFile(file, name, whyNot);
    if (!bytes)
        return nullptr;
    // Recognised again on the whole file: a TIFF-structured camera file may keep its telling tags further in.
    const auto format = recogniseImageFormat(*bytes);
    if (!format) {
        decodeFailure(whyNot, name + " holds no image format we can read");
        return nullptr;
    }
    // The mask drops the file type bits and keeps the permissions with the set-user-ID,
    // set-group-ID and sticky bits: a mode of 0100644 becomes 0644.
    return std::make_unique<FileImageSource>(std::move(*bytes), *format, file.status().st_mode & 07777);
}

// Shares the header stage with opening but never reads on, so the size limit plays no part in the
// answer.
ImageFileCheck checkImageFile(const std::filesystem::path& path)
{
    const platformfiles::ReadableFile file = platformfiles::ReadableFile::open(path);
    switch (file.outcome()) {
    // Refused links are singled out first, because the header stage would return the same empty
    // result for them as for any other failure.
    case platformfiles::ReadableFile::Outcome::linkOfAnotherUser:
    case platformfiles::ReadableFile::Outcome::linkInAnotherUsersFolder:
        return ImageFileCheck::linkNotFollowed;
    case platformfiles::ReadableFile::Outcome::opened:
    // A failed open needs no case of its own: the header stage returns nothing for it, which makes
    // it `notAnImage`.
    case platformfiles::ReadableFile::Outcome::failed:
        break;
    }
    return readImageHeader(file, path.string(), nullptr) ? ImageFileCheck::image : ImageFileCheck::notAnImage;
}

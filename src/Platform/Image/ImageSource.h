#pragma once

#include "Platform/Image/Bitmap.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platformfiles {
class ReadableFile;
}

enum class ImageFileFormat { jpeg, png, webp, heif, tiff, bmp, gif, raw };

// An image file opened for decoding. The format is recognised from the file's content, never its extension.
// The whole file is read when it is opened and held until the source goes, so drop the source once decoded.
// Decoding does not change the source: several threads may decode from one source at once.
class ImageSource {
public:
    virtual ~ImageSource() = default;

    // Nothing when the file cannot be read (missing, a folder, a named pipe, empty, unreadable, another user's link
    // that is not followed: see ReadableFile) or holds no format we know; `whyNot` then says which.
    static std::unique_ptr<ImageSource> open(const std::filesystem::path& path, std::string* whyNot = nullptr);
    // The same from a file already opened, which it reads to its end.
    static std::unique_ptr<ImageSource> open(const platformfiles::ReadableFile& file, std::string* whyNot = nullptr);

    virtual ImageFileFormat format() const = 0;

    // The permission bits of the file the source was read from, taken from the very file read, not from its name,
    // which may lead elsewhere by now.
    virtual mode_t filePermissions() const = 0;

    // Frame 0, upright (orientation applied once), as 8-bit RGB or RGBA with the ICC profile kept.
    // Nothing when the data does not decode completely (truncated, corrupt, or dimensions beyond the safety limit).
    virtual std::optional<Bitmap> decodeFirstImage(std::string* whyNot = nullptr) const = 0;

    // The width and height decodeFirstImage() gives, read from the file's headers without decoding a pixel:
    // cheap enough to ask of a large photo. Nothing when the headers are unreadable or declare dimensions beyond
    // the safety limit; a picture whose headers are fine may still fail to decode.
    virtual std::optional<ImageDimensions> uprightDimensions() const = 0;

    // Frame 0, upright, with its longer side at most `maxPixelSize` (never enlarged); cheap where the format allows
    // (JPEG's scaled decoding, HEIF's stored thumbnails, RAW's half-size development). Nothing for a size under one pixel.
    virtual std::optional<Bitmap> decodeThumbnail(int maxPixelSize) const = 0;
};

enum class ImageFileCheck { image, notAnImage, linkNotFollowed };

// How the file opens as ImageSource::open opens it: starting like an image of a format we read, as another user's
// link it does not follow, or otherwise. Reads only the file's start: cheap enough to ask of every file in a folder.
ImageFileCheck checkImageFile(const std::filesystem::path& path);

#include "Platform/Image/ImageFormatRecognition.h"

#include "Platform/Image/TiffStructure.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {
bool startsWith(std::span<const uint8_t> file, std::string_view prefix, std::size_t at = 0)
{
    return file.size() >= at + prefix.size() && std::memcmp(file.data() + at, prefix.data(), prefix.size()) == 0;
}

uint32_t littleEndian32(std::span<const uint8_t> file, std::size_t at)
{
    return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
           uint32_t(file[at + 3]) << 24;
}

bool isBmp(std::span<const uint8_t> file)
{
    // "BM" alone is too weak a sign (a text file may start so): the info header size must be a known one.
    if (!startsWith(file, "BM") || file.size() < 18)
        return false;
    constexpr std::array<uint32_t, 7> knownHeaderSizes = {12, 40, 52, 56, 64, 108, 124};
    return std::ranges::find(knownHeaderSizes, littleEndian32(file, 14)) != knownHeaderSizes.end();
}

bool isHeif(std::span<const uint8_t> file)
{
    // An ISO media file whose "ftyp" box names a HEIF image brand, as major or compatible brand.
    if (!startsWith(file, "ftyp", 4) || file.size() < 16)
        return false;
    const uint32_t boxSize = uint32_t(file[0]) << 24 | uint32_t(file[1]) << 16 | uint32_t(file[2]) << 8 | file[3];
    if (boxSize < 16 || boxSize > file.size())
        return false;
    constexpr std::array<std::string_view, 10> brands = {"heic", "heix", "heim", "heis", "hevc",
                                                         "hevx", "hevm", "hevs", "mif1", "msf1"};
    auto hasBrand = [&](std::size_t at) {
        return std::ranges::any_of(brands, [&](std::string_view brand) { return startsWith(file, brand, at); });
    };
    if (hasBrand(8))
        return true;
    for (std::size_t at = 16; at + 4 <= boxSize; at += 4)
        if (hasBrand(at))
            return true;
    return false;
}

// A camera's raw file that is built as a TIFF: Canon's CR2 says so in its header, DNG carries a version tag,
// and Nikon's NEF and Sony's ARW keep their sensor data in a directory whose photometric interpretation is a
// colour filter array. A plain TIFF has none of these.
bool isTiffStructuredRaw(std::span<const uint8_t> file)
{
    constexpr uint16_t tagPhotometric = 262;
    constexpr uint16_t tagSubDirectories = 330;
    constexpr uint16_t tagDngVersion = 50706;
    constexpr uint32_t photometricColourFilterArray = 32803;
    constexpr uint32_t photometricLinearRaw = 34892;
    constexpr int maximumDirectories = 16;

    if (startsWith(file, "CR", 8) && file.size() > 10 && file[10] == 2)
        return true;
    const TiffStructure tiff(file);
    if (!tiff.valid())
        return false;
    auto isSensorData = [&](uint32_t directory) {
        const auto photometric = tiff.integerTag(directory, tagPhotometric);
        return tiff.hasTag(directory, tagDngVersion) ||
               (photometric && (*photometric == photometricColourFilterArray || *photometric == photometricLinearRaw));
    };
    std::optional<uint32_t> directory = tiff.firstDirectory();
    for (int visited = 0; directory && visited < maximumDirectories; ++visited) {
        if (isSensorData(*directory))
            return true;
        for (uint32_t sub : tiff.integerTagValues(*directory, tagSubDirectories, maximumDirectories))
            if (sub < file.size() && isSensorData(sub))
                return true;
        directory = tiff.nextDirectory(*directory); // a looping chain ends at the visit limit
    }
    return false;
}
} // namespace

std::optional<ImageFileFormat> recogniseImageFormat(std::span<const uint8_t> file)
{
    if (startsWith(file, "\xFF\xD8\xFF"))
        return ImageFileFormat::jpeg;
    if (startsWith(file, "\x89PNG\r\n\x1A\n"))
        return ImageFileFormat::png;
    if (startsWith(file, "GIF87a") || startsWith(file, "GIF89a"))
        return ImageFileFormat::gif;
    if (startsWith(file, "RIFF") && startsWith(file, "WEBP", 8))
        return ImageFileFormat::webp;
    if (isBmp(file))
        return ImageFileFormat::bmp;
    if (isHeif(file))
        return ImageFileFormat::heif;
    const bool classicTiff = startsWith(file, std::string_view("II*\0", 4)) || startsWith(file, std::string_view("MM\0*", 4));
    const bool bigTiff = startsWith(file, std::string_view("II+\0", 4)) || startsWith(file, std::string_view("MM\0+", 4));
    if (classicTiff)
        return isTiffStructuredRaw(file) ? ImageFileFormat::raw : ImageFileFormat::tiff;
    if (bigTiff)
        return ImageFileFormat::tiff;
    return std::nullopt;
}

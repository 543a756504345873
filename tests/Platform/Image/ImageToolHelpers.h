#pragma once

// Helpers for the encoder and resampler tests: generated bitmaps, and the independent tools (Python's PIL,
// ImageMagick, libjpeg-turbo's command-line programs) that their output is checked against.

#include "Platform/Image/Bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace imagetest {

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// Runs a shell command and collects its standard output; standard error is left to the test log.
inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, count);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string shellQuoted(const std::filesystem::path& path)
{
    std::string text = "'";
    for (char c : path.string()) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The system's Python with PIL, not whatever python3 comes first on the PATH.
inline CommandResult runPython(const std::string& script, const std::string& arguments)
{
    return runCommand("/usr/bin/python3 -c " + shellQuoted(script) + " " + arguments);
}

// ImageMagick's own convert and identify (the PATH may hold other programs of those names).
inline const std::string imageMagickConvert = "/usr/bin/convert";
inline const std::string imageMagickIdentify = "/usr/bin/identify";

struct DecodedImage {
    std::string format; // as the decoder names it
    int width = 0;
    int height = 0;
    std::string mode;          // PIL's mode, such as "RGB" or "RGBA"; ImageMagick decodes give "RGB" or "RGBA" too
    std::vector<uint8_t> rgba; // the pixels as RGBA, four bytes each, whatever the file held
};

// Decodes a file with PIL.
inline std::optional<DecodedImage> decodeWithPil(const std::filesystem::path& path)
{
    const std::filesystem::path raw = path.string() + ".rgba";
    const CommandResult result = runPython(
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.load()\n"
        "print(im.format, im.width, im.height, im.mode)\n"
        "open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())\n",
        shellQuoted(path) + " " + shellQuoted(raw));
    if (result.exitCode != 0) {
        return std::nullopt;
    }
    DecodedImage decoded;
    std::istringstream(result.output) >> decoded.format >> decoded.width >> decoded.height >> decoded.mode;
    decoded.rgba = readBytes(raw);
    return decoded;
}

// ImageMagick's HEIC reader here drops alpha and the colour profile, so HEIC files are first turned into PNG by
// libheif's own heif-convert, which keeps both; every other file is returned as it is.
inline std::filesystem::path readableByImageMagick(const std::filesystem::path& path)
{
    const std::vector<uint8_t> bytes = readBytes(path);
    const std::string brand = bytes.size() >= 12 ? std::string(bytes.begin() + 4, bytes.begin() + 12) : "";
    if (brand != "ftypheic") {
        return path;
    }
    const std::filesystem::path png = path.string() + ".png";
    const CommandResult result = runCommand("heif-convert " + shellQuoted(path) + " " + shellQuoted(png) + " >/dev/null");
    EXPECT_EQ(result.exitCode, 0) << "heif-convert could not read " << path;
    return png;
}

// Decodes a file with ImageMagick (HEIC through libheif's heif-convert, see above).
inline std::optional<DecodedImage> decodeWithImageMagick(const std::filesystem::path& file)
{
    const std::filesystem::path path = readableByImageMagick(file);
    const std::filesystem::path raw = path.string() + ".rgba";
    const CommandResult info = runCommand(imageMagickIdentify + " -format '%m %w %h %A' " + shellQuoted(path));
    const CommandResult pixels =
        runCommand(imageMagickConvert + " " + shellQuoted(path) + " -depth 8 " + shellQuoted("rgba:" + raw.string()));
    if (info.exitCode != 0 || pixels.exitCode != 0) {
        return std::nullopt;
    }
    DecodedImage decoded;
    std::string alpha;
    std::istringstream(info.output) >> decoded.format >> decoded.width >> decoded.height >> alpha;
    decoded.mode = (alpha == "True" || alpha == "Blend") ? "RGBA" : "RGB";
    decoded.rgba = readBytes(raw);
    return decoded;
}

// The ICC profile ImageMagick finds in a file; empty when there is none.
inline std::vector<uint8_t> iccProfileReadByImageMagick(const std::filesystem::path& file)
{
    const std::filesystem::path path = readableByImageMagick(file);
    const std::filesystem::path profile = path.string() + ".icc";
    if (runCommand(imageMagickConvert + " " + shellQuoted(path) + " " + shellQuoted("icc:" + profile.string()) + " 2>/dev/null")
            .exitCode
        != 0) {
        return {};
    }
    return readBytes(profile);
}

// A real sRGB profile made by LittleCMS through PIL, so readers that check profiles accept it.
inline std::vector<uint8_t> srgbIccProfile(const std::filesystem::path& folder)
{
    const std::filesystem::path path = folder / "srgb.icc";
    const CommandResult result = runPython(
        "import sys\nfrom PIL import ImageCms\n"
        "open(sys.argv[1], 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())\n",
        shellQuoted(path));
    EXPECT_EQ(result.exitCode, 0) << "PIL could not make an sRGB profile";
    return readBytes(path);
}

// A picture with smooth gradients, hard edges and noise, so encoders work as they would on a photo. With alpha,
// opacity runs from clear at the left to opaque at the right.
inline Bitmap photoLikeBitmap(int width, int height, PixelLayout layout)
{
    Bitmap image;
    image.width = width;
    image.height = height;
    image.layout = layout;
    image.pixels.resize(image.rowBytes() * static_cast<std::size_t>(height));
    uint32_t noise = 12345;
    std::size_t i = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int grain = static_cast<int>((noise >> 16) % 9) - 4;
            const bool edge = ((x / 8) + (y / 8)) % 3 == 0;
            image.pixels[i++] = static_cast<uint8_t>(std::clamp(x * 200 / width + grain + (edge ? 40 : 0), 0, 255));
            image.pixels[i++] = static_cast<uint8_t>(std::clamp(y * 200 / height + grain, 0, 255));
            image.pixels[i++] = static_cast<uint8_t>(std::clamp(128 + grain - (edge ? 60 : 0), 0, 255));
            if (layout == PixelLayout::rgba8) {
                image.pixels[i++] = static_cast<uint8_t>(width > 1 ? x * 255 / (width - 1) : 255);
            }
        }
    }
    return image;
}

inline Bitmap flatBitmap(int width, int height, PixelLayout layout, std::vector<uint8_t> pixel)
{
    Bitmap image;
    image.width = width;
    image.height = height;
    image.layout = layout;
    for (int i = 0; i < width * height; ++i) {
        image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
    }
    return image;
}

// The bitmap's pixels as RGBA, opaque where it has no alpha, to compare with a decoder's RGBA output.
inline std::vector<uint8_t> asRgba(const Bitmap& image)
{
    if (image.hasAlpha()) {
        return image.pixels;
    }
    std::vector<uint8_t> rgba;
    rgba.reserve(image.pixels.size() / 3 * 4);
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
        rgba.insert(rgba.end(), {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], 255});
    }
    return rgba;
}

inline double meanAbsoluteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty()) {
        return 1e9;
    }
    double total = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        total += std::abs(int(a[i]) - int(b[i]));
    }
    return total / static_cast<double>(a.size());
}

} // namespace imagetest

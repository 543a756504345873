#pragma once

// Helpers shared by the decoder tests: fixtures made by independent tools (ImageMagick, Python with PIL) and a
// pixel comparison against ImageMagick's own decoding of the same file.

#include "ImageToolHelpers.h"

#include "Platform/Image/Bitmap.h"
#include "Platform/Image/ImageSource.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace imagetest {

// Runs a shell command; its output goes to `log` in the folder so a failure can be read afterwards.
inline bool run(const std::string& command, const TemporaryDirectory& folder)
{
    const std::string full = "cd '" + folder.path().string() + "' && ( " + command + " ) >>log.txt 2>&1";
    return std::system(full.c_str()) == 0;
}

inline bool runPython(const std::string& script, const TemporaryDirectory& folder)
{
    std::ofstream(folder / "script.py") << script;
    return run("/usr/bin/python3 script.py", folder);
}

inline std::string readLog(const TemporaryDirectory& folder)
{
    std::ifstream in(folder / "log.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Python that writes the test pictures: "pattern.png", 23 by 17 pixels whose every pixel differs, so any
// mirroring, turning or channel swap shows, and "pattern-alpha.png", the same with varying transparency.
inline const char* patternScript = R"(
from PIL import Image
w, h = 23, 17
rgb = Image.new('RGB', (w, h))
rgba = Image.new('RGBA', (w, h))
for y in range(h):
    for x in range(w):
        colour = (x * 11, y * 15, (x * 7 + y * 5) % 256)
        rgb.putpixel((x, y), colour)
        rgba.putpixel((x, y), colour + ((x * 13 + y * 3) % 256,))
rgb.save('pattern.png')
rgba.save('pattern-alpha.png')
)";

inline bool makePatterns(const TemporaryDirectory& folder)
{
    return runPython(patternScript, folder);
}

// A minimal uncompressed DNG of 64 by 48 photosites under an RGGB colour filter: red light on the left half,
// blue light on the right. Its colour matrix is the identity, so camera red, green and blue are read as the
// XYZ primaries, which sRGB shows as a red, a green and a blue.
inline std::string dngScript(int orientation)
{
    return R"(
import struct
width, height = 64, 48
def sample(x, y):
    red_site = x % 2 == 0 and y % 2 == 0
    blue_site = x % 2 == 1 and y % 2 == 1
    if x < width // 2:
        return 50000 if red_site else 2000
    return 50000 if blue_site else 2000
data = b''.join(struct.pack('<H', sample(x, y)) for y in range(height) for x in range(width))
SHORT, LONG, BYTE, ASCII, RATIONAL, SRATIONAL = 3, 4, 1, 2, 5, 10
entries = [
    (254, LONG, [0]), (256, LONG, [width]), (257, LONG, [height]), (258, SHORT, [16]), (259, SHORT, [1]),
    (262, SHORT, [32803]), (271, ASCII, b'Vemblark\0'), (272, ASCII, b'Test\0'), (273, LONG, [0]),
    (274, SHORT, [)" + std::to_string(orientation) + R"(]), (277, SHORT, [1]), (278, LONG, [height]),
    (279, LONG, [len(data)]), (284, SHORT, [1]), (33421, SHORT, [2, 2]), (33422, BYTE, [0, 1, 1, 2]),
    (50706, BYTE, [1, 4, 0, 0]), (50707, BYTE, [1, 1, 0, 0]), (50708, ASCII, b'Vemblark Test\0'),
    (50714, SHORT, [0]), (50717, LONG, [65535]),
    (50721, SRATIONAL, [1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1]),
    (50728, RATIONAL, [1, 1, 1, 1, 1, 1]), (50778, SHORT, [21]),
]
def packed(kind, values):
    if kind == ASCII: return values
    code = {SHORT: 'H', LONG: 'I', BYTE: 'B', RATIONAL: 'I', SRATIONAL: 'i'}[kind]
    return struct.pack('<%d%s' % (len(values), code), *values)
def count(kind, values):
    return len(values) // 2 if kind in (RATIONAL, SRATIONAL) else len(values)
ifd_size = 2 + 12 * len(entries) + 4
extra_at = 8 + ifd_size
extra = b''
directory = struct.pack('<H', len(entries))
data_at = None
blobs = []
for tag, kind, values in entries:
    blob = packed(kind, values)
    if len(blob) <= 4:
        field = blob.ljust(4, b'\0')
    else:
        field = struct.pack('<I', extra_at + len(extra))
        extra += blob + (b'\0' if len(blob) % 2 else b'')
    directory += struct.pack('<HHI', tag, kind, count(kind, values)) + field
directory += struct.pack('<I', 0)
data_at = extra_at + len(extra)
strip = [i for i, e in enumerate(entries) if e[0] == 273][0]
at = 2 + 12 * strip + 8
directory = directory[:at] + struct.pack('<I', data_at) + directory[at + 4:]
open('case.dng', 'wb').write(b'II*\0' + struct.pack('<I', 8) + directory + extra + data)
)";
}

// A PAM or PPM file (8- or 16-bit, grey or colour, with or without alpha) as a bitmap.
inline std::optional<Bitmap> readPam(const std::filesystem::path& path)
{
    const auto bytes = readBytes(path);
    std::string text(bytes.begin(), bytes.end());
    int width = 0, height = 0, depth = 0, maxval = 0;
    std::size_t dataStart = 0;
    if (text.rfind("P7\n", 0) == 0) {
        const std::size_t end = text.find("ENDHDR\n");
        if (end == std::string::npos)
            return std::nullopt;
        std::istringstream header(text.substr(3, end - 3));
        std::string key;
        while (header >> key) {
            if (key == "WIDTH") header >> width;
            else if (key == "HEIGHT") header >> height;
            else if (key == "DEPTH") header >> depth;
            else if (key == "MAXVAL") header >> maxval;
            else header.ignore(1 << 20, '\n');
        }
        dataStart = end + 7;
    } else if (text.rfind("P6\n", 0) == 0) {
        std::istringstream header(text.substr(3, 64));
        header >> width >> height >> maxval;
        depth = 3;
        dataStart = 3 + static_cast<std::size_t>(header.tellg()) + 1;
    } else {
        return std::nullopt;
    }
    const int sampleBytes = maxval > 255 ? 2 : 1;
    const std::size_t samples = std::size_t(width) * height * depth;
    if (width <= 0 || height <= 0 || depth < 1 || depth > 4 || bytes.size() < dataStart + samples * sampleBytes)
        return std::nullopt;
    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    const bool alpha = depth == 2 || depth == 4;
    bitmap.layout = alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
    bitmap.pixels.resize(bitmap.rowBytes() * height);
    auto sample = [&](std::size_t index) {
        const uint8_t* at = bytes.data() + dataStart + index * sampleBytes;
        const unsigned value = sampleBytes == 2 ? at[0] << 8 | at[1] : at[0];
        return static_cast<uint8_t>((value * 255 + maxval / 2) / maxval);
    };
    for (std::size_t pixel = 0; pixel < std::size_t(width) * height; ++pixel) {
        uint8_t* out = bitmap.pixels.data() + pixel * bitmap.channels();
        const std::size_t in = pixel * depth;
        if (depth <= 2) {
            out[0] = out[1] = out[2] = sample(in);
            if (alpha) out[3] = sample(in + 1);
        } else {
            for (int channel = 0; channel < depth; ++channel)
                out[channel] = sample(in + channel);
        }
    }
    return bitmap;
}

// ImageMagick's decoding of frame 0, turned upright by its own reading of the orientation tag.
inline std::optional<Bitmap> referenceDecode(const std::filesystem::path& image, const TemporaryDirectory& folder,
                                             bool autoOrient = true)
{
    const auto output = folder / "reference.pam";
    std::filesystem::remove(output);
    if (!run("convert '" + image.string() + "[0]' " + (autoOrient ? "-auto-orient " : "") + "-colorspace sRGB -depth 8 '" +
                 output.string() + "'",
             folder))
        return std::nullopt;
    return readPam(output);
}

// Frame 0 of the file; where it decodes, the dimensions its headers give are checked to be the decoded ones.
inline std::optional<Bitmap> decodeFile(const std::filesystem::path& path, std::string* whyNot = nullptr)
{
    const auto source = ImageSource::open(path, whyNot);
    if (!source)
        return std::nullopt;
    std::optional<Bitmap> decoded = source->decodeFirstImage(whyNot);
    if (decoded) {
        EXPECT_EQ(source->uprightDimensions(), (ImageDimensions{decoded->width, decoded->height})) << path;
    }
    return decoded;
}

// Equal sizes and every channel within `tolerance`. Where only one side has alpha, the other must be opaque;
// colour is not compared where both sides are fully transparent.
inline ::testing::AssertionResult samePixels(const Bitmap& actual, const Bitmap& expected, int tolerance)
{
    if (actual.width != expected.width || actual.height != expected.height)
        return ::testing::AssertionFailure() << "size " << actual.width << "x" << actual.height << ", expected "
                                             << expected.width << "x" << expected.height;
    int worst = 0;
    std::string where;
    for (int32_t y = 0; y < actual.height; ++y)
        for (int32_t x = 0; x < actual.width; ++x) {
            const uint8_t* a = actual.pixels.data() + (std::size_t(y) * actual.width + x) * actual.channels();
            const uint8_t* e = expected.pixels.data() + (std::size_t(y) * expected.width + x) * expected.channels();
            const int alphaA = actual.hasAlpha() ? a[3] : 255;
            const int alphaE = expected.hasAlpha() ? e[3] : 255;
            int difference = std::abs(alphaA - alphaE);
            if (alphaA != 0 || alphaE != 0)
                for (int channel = 0; channel < 3; ++channel)
                    difference = std::max(difference, std::abs(int(a[channel]) - int(e[channel])));
            if (difference > worst) {
                worst = difference;
                where = "at (" + std::to_string(x) + ", " + std::to_string(y) + "): got " + std::to_string(a[0]) +
                        "," + std::to_string(a[1]) + "," + std::to_string(a[2]) + "," + std::to_string(alphaA) +
                        " expected " + std::to_string(e[0]) + "," + std::to_string(e[1]) + "," +
                        std::to_string(e[2]) + "," + std::to_string(alphaE);
            }
        }
    if (worst > tolerance)
        return ::testing::AssertionFailure() << "largest difference " << worst << " " << where;
    return ::testing::AssertionSuccess();
}

} // namespace imagetest

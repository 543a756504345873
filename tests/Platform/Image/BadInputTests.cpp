/*
 * Feeds damaged, foreign and deceptive files to the image reader and expects a refusal with a
 * fitting reason. Each table row holds a shell command that leaves its input under the name "case"
 * in a temporary folder, usually made from a generated pattern picture. The first suite checks at
 * which stage the refusal comes and what the reason mentions. The second uses files whose declared
 * size alone would be allowed, and measures how much memory the process gains while refusing them.
 * A last test checks the size limits directly.
 */
#include "ImageTestSupport.h"

#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace imagetest;

namespace {
// `open` means that no source is created at all; `decode` means the file is accepted as an image
// and only reading its pixels fails.
enum class FailsAt { open, decode };

struct BadInput {
    std::string name;
    std::string command; // writes or arranges "case" in the folder (from pattern.png when useful)
    FailsAt failsAt;
    // Any part of the message will do, so the wording around it may change freely.
    std::string reasonMentions;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter by name.
void PrintTo(const BadInput& input, std::ostream* out)
{
    *out << input.name;
}

class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, AreRefusedWithAReasonInsteadOfAPicture)
{
    const BadInput& input = GetParam();
    TemporaryDirectory folder;
    // Must run before the command, which often converts pattern.png.
    ASSERT_TRUE(makePatterns(folder));
    ASSERT_TRUE(run(input.command, folder)) << readLog(folder);
    std::string whyNot;
    const auto source = ImageSource::open(folder / "case", &whyNot);
    if (input.failsAt == FailsAt::open) {
        EXPECT_FALSE(source);
    } else {
        ASSERT_TRUE(source) << whyNot;
        EXPECT_FALSE(source->decodeFirstImage(&whyNot));
        // The thumbnail path must refuse as well. It takes no reason argument, so the check below
        // still sees the one from the full decode.
        EXPECT_FALSE(source->decodeThumbnail(8));
    }
    EXPECT_NE(whyNot.find(input.reasonMentions), std::string::npos) << whyNot;
}

// Keeps the first `fraction` of a file.
std::string truncate(const std::string& file, double fraction)
{
    // The length is rounded down: 1001 bytes at 0.6 keep 600. The Python code sits inside double
    // quotes for the shell, so it uses only single quotes, and `file` must contain neither kind.
    return "/usr/bin/python3 -c \"d = open('" + file + "', 'rb').read(); open('case', 'wb').write(d[:int(len(d) * " +
           std::to_string(fraction) + ")])\"";
}

// Small files that declare enormous pictures.
constexpr const char* pngBomb = R"(/usr/bin/python3 -c "
import struct, zlib
def chunk(kind, data): return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
header = struct.pack('>IIBBBBB', 100000, 100000, 8, 2, 0, 0, 0)
open('case', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(b'\0' * 100)) + chunk(b'IEND', b''))
")";
// Finds the baseline frame header and skips its marker (2 bytes), length (2) and precision (1) to
// reach height and width. 60000 x 60000 is 3.6 gigapixels.
constexpr const char* jpegBomb = R"(convert pattern.png small.jpg && /usr/bin/python3 -c "
import struct
d = bytearray(open('small.jpg', 'rb').read())
at = d.index(b'\xff\xc0')
d[at + 5:at + 9] = struct.pack('>HH', 60000, 60000)
open('case', 'wb').write(d)
")";
// Bytes 6 to 9 of a GIF hold the width and height of its logical screen, low byte first. 65535 is
// the largest value they can take.
constexpr const char* gifBomb = R"(convert pattern.png small.gif && /usr/bin/python3 -c "
import struct
d = bytearray(open('small.gif', 'rb').read())
d[6:10] = struct.pack('<HH', 65535, 65535)
open('case', 'wb').write(d)
")";
// Width and height are signed 32-bit numbers at offsets 18 and 22. A negative height means rows
// stored from the top down, so the limit has to be applied to its absolute value.
constexpr const char* bmpBomb = R"(convert pattern.png BMP3:small.bmp && /usr/bin/python3 -c "
import struct
d = bytearray(open('small.bmp', 'rb').read())
d[18:26] = struct.pack('<ii', 100000, -100000)
open('case', 'wb').write(d)
")";
// Walks the 12-byte entries of the first directory and rewrites width (256) and length (257) as
// one 32-bit value each, which gives 90000 x 90000 = 8.1 gigapixels. The assert stops the command
// if the file is not little-endian, as the offsets are read that way.
constexpr const char* tiffBomb = R"(convert pattern.png -compress None small.tif && /usr/bin/python3 -c "
import struct
d = bytearray(open('small.tif', 'rb').read())
assert d[:4] == b'II*\0'
ifd = struct.unpack('<I', d[4:8])[0]
for i in range(struct.unpack('<H', d[ifd:ifd + 2])[0]):
    at = ifd + 2 + 12 * i
    tag, kind = struct.unpack('<HH', d[at:at + 4])
    if tag in (256, 257):
        d[at + 2:at + 12] = struct.pack('<HII', 4, 1, 90000)
open('case', 'wb').write(d)
")";

// Rows that fail at open are missing, not regular files, empty or of no known format. A "BM" at
// the start does not make a text a bitmap. Rows that fail at decode keep a valid beginning and
// lose data further on, or declare far too many pixels. Names become test names, so they must be
// unique and free of spaces and punctuation.
const BadInput badInputs[] = {
    {"MissingFile", "true", FailsAt::open, "No such file"},
    {"DanglingSymlink", "ln -s nowhere case", FailsAt::open, "No such file"},
    {"Folder", "mkdir case", FailsAt::open, "folder"},
    {"EmptyFile", ": > case", FailsAt::open, "empty"},
    {"NamedPipeWithoutWriter", "mkfifo case", FailsAt::open, "not a regular file"},
    {"Text", "echo 'hello, this is no picture' > case", FailsAt::open, "no image format"},
    {"TextStartingLikeABitmap", "echo 'BM is a sound engineer' > case", FailsAt::open, "no image format"},
    {"LargeFileOfAnotherKind", "truncate -s 1500M case", FailsAt::open, "no image format"},
    {"RandomBytes", "head -c 4096 /dev/urandom | tail -c +3 > case", FailsAt::open, "no image format"},
    {"TruncatedJpeg", "convert pattern.png -quality 95 whole.jpg && " + truncate("whole.jpg", 0.6), FailsAt::decode, "JPEG"},
    {"TruncatedProgressiveJpeg", "convert pattern.png -interlace JPEG whole.jpg && " + truncate("whole.jpg", 0.8), FailsAt::decode, "JPEG"},
    {"JpegMissingItsLastDataBytes", "convert pattern.png -quality 95 whole.jpg && head -c -6 whole.jpg > case", FailsAt::decode, "JPEG"},
    // Without its end marker a progressive file cannot show that no scan is missing.
    {"ProgressiveJpegWithoutEndMarker", "convert pattern.png -interlace JPEG whole.jpg && head -c -2 whole.jpg > case", FailsAt::decode, "Premature end"},
    {"JpegHeaderOnly", "convert pattern.png whole.jpg && " + truncate("whole.jpg", 0.1), FailsAt::decode, "JPEG"},
    {"TruncatedPng", "convert pattern.png whole.png && " + truncate("whole.png", 0.7), FailsAt::decode, "PNG"},
    {"PngWithoutItsEnd", "convert pattern.png whole.png && " + truncate("whole.png", 0.99), FailsAt::decode, "PNG"},
    {"TruncatedTiff", "convert pattern.png -compress None whole.tif && " + truncate("whole.tif", 0.5), FailsAt::decode, "TIFF"},
    {"TruncatedCompressedTiff", "convert pattern.png -compress LZW whole.tif && " + truncate("whole.tif", 0.5), FailsAt::decode, "TIFF"},
    {"TruncatedBmp", "convert pattern.png BMP3:whole.bmp && " + truncate("whole.bmp", 0.7), FailsAt::decode, "BMP"},
    {"TruncatedRunLengthBmp", "convert pattern.png -type Palette -compress RLE BMP3:whole.bmp && " + truncate("whole.bmp", 0.8), FailsAt::decode, "BMP"},
    {"TruncatedGif", "convert pattern.png whole.gif && " + truncate("whole.gif", 0.7), FailsAt::decode, "GIF"},
    {"TruncatedWebp", "convert pattern.png -define webp:lossless=true whole.webp && " + truncate("whole.webp", 0.7), FailsAt::decode, "WebP"},
    {"TruncatedHeic", "convert pattern.png whole.heic && " + truncate("whole.heic", 0.8), FailsAt::decode, "HEIF"},
    {"PngDeclaringTenGigapixels", pngBomb, FailsAt::decode, "safety limit"},
    {"JpegDeclaringThreeGigapixels", jpegBomb, FailsAt::decode, "safety limit"},
    {"GifDeclaringFourGigapixels", gifBomb, FailsAt::decode, "safety limit"},
    {"BmpDeclaringTenGigapixels", bmpBomb, FailsAt::decode, "safety limit"},
    {"TiffDeclaringEightGigapixels", tiffBomb, FailsAt::decode, "safety limit"},
};
// Uses the row's name in the test name instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Table, BadInputs, ::testing::ValuesIn(badInputs),
                         [](const auto& info) { return info.param.name; });

// Bombs below the pixel limit: each would be allowed by its size, but the file holds data for a sliver of it.
std::string pngDeclaring(int width, int height, int colourType, int interlace)
{
    // The header is well formed and its checksums are right, but the data unpacks to only 100
    // bytes, while a single row of 20000 RGB pixels needs 60001. Colour type 2 is RGB and 6 is
    // RGBA. Backslashes are doubled because this is an ordinary literal, unlike the raw strings
    // above.
    return "/usr/bin/python3 -c \"\n"
           "import struct, zlib\n"
           "def chunk(kind, data): return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))\n"
           "header = struct.pack('>IIBBBBB', " + std::to_string(width) + ", " + std::to_string(height) + ", 8, " +
           std::to_string(colourType) + ", 0, 0, " + std::to_string(interlace) + ")\n"
           "open('case', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(b'\\0' * 100)) + chunk(b'IEND', b''))\n"
           "\"";
}

std::string jpegDeclaring(int width, int height, const std::string& convertOptions)
{
    // The search accepts both the baseline (C0) and the progressive (C2) frame header, since
    // `convertOptions` may ask for either. Height is stored before width, hence the swapped order.
    return "convert pattern.png " + convertOptions + " small.jpg && /usr/bin/python3 -c \"\n"
           "import re, struct\n"
           "d = bytearray(open('small.jpg', 'rb').read())\n"
           "at = re.search(b'\\xff[\\xc0\\xc2]', bytes(d)).start()\n"
           "d[at + 5:at + 9] = struct.pack('>HH', " + std::to_string(height) + ", " + std::to_string(width) + ")\n"
           "open('case', 'wb').write(d)\n"
           "\"";
}

// The most memory the process has held at once since the last reset, in bytes.
int64_t peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

bool resetPeakResident()
{
    // Writing 5 here makes Linux lower the recorded peak to the memory resident now. The flush
    // forces the write out, so that a refusal shows in the returned state.
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return bool(clearRefs);
}

struct Bomb {
    std::string name;
    std::string command;
};

void PrintTo(const Bomb& bomb, std::ostream* out)
{
    *out << bomb.name;
}

class BombBelowThePixelLimit : public ::testing::TestWithParam<Bomb> {};

TEST_P(BombBelowThePixelLimit, IsRefusedHavingTouchedLittleMemory)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    ASSERT_TRUE(run(GetParam().command, folder)) << readLog(folder);
    std::string whyNot;
    const auto source = ImageSource::open(folder / "case", &whyNot);
    ASSERT_TRUE(source) << whyNot;

    // Resetting after the file is opened leaves only the decode to be measured. Without it, an
    // earlier higher peak would hide the growth.
    ASSERT_TRUE(resetPeakResident());
    const int64_t before = peakResidentBytes();
    EXPECT_FALSE(source->decodeFirstImage(&whyNot));
    const int64_t growth = peakResidentBytes() - before;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer maps shadow memory for every allocation, touched or not: only plain builds can tell.
    (void)growth;
#else
    // The limit is 50 MiB, while 20000 x 20000 RGB pixels would fill 1.2 GB. A decoder that
    // touched the whole picture before noticing the missing data would go far beyond it.
    EXPECT_LT(growth, int64_t(50) << 20) << whyNot;
#endif
}

// The sizes are 400 and 484 megapixels. The variants differ in interlacing, progressive scans and
// subsampling, which can make a decoder buffer the whole picture in different ways.
const Bomb bombs[] = {
    {"Png20000SquareRgb", pngDeclaring(20000, 20000, 2, 0)},
    {"Png22000SquareRgba", pngDeclaring(22000, 22000, 6, 0)},
    {"InterlacedPng20000SquareRgb", pngDeclaring(20000, 20000, 2, 1)},
    {"Jpeg20000Square", jpegDeclaring(20000, 20000, "")},
    {"ProgressiveJpeg20000Square", jpegDeclaring(20000, 20000, "-interlace JPEG")},
    {"Jpeg20000SquareWithoutSubsampling", jpegDeclaring(20000, 20000, "-sampling-factor 1x1")},
};
INSTANTIATE_TEST_SUITE_P(Table, BombBelowThePixelLimit, ::testing::ValuesIn(bombs),
                         [](const auto& info) { return info.param.name; });

TEST(DecodeLimits, AllowLargeRealPhotosAndPanoramas)
{
    std::string whyNot;
    // 360 megapixels pass and 900 are refused, although the longer side of the refused picture is
    // only half as long, so the pixel count matters. 1 x 300000 has few pixels and is still
    // refused, which shows a separate limit on the side length. A side of zero is refused too.
    EXPECT_TRUE(decodedDimensionsAllowed(12288, 8192, &whyNot)) << whyNot; // 100 megapixels
    EXPECT_TRUE(decodedDimensionsAllowed(60000, 6000, &whyNot)) << whyNot;
    EXPECT_FALSE(decodedDimensionsAllowed(30000, 30000, &whyNot));
    EXPECT_FALSE(decodedDimensionsAllowed(1, 300000, &whyNot));
    EXPECT_FALSE(decodedDimensionsAllowed(0, 10, &whyNot));
}
} // namespace

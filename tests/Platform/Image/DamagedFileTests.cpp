// Every decoder on many damaged copies of small valid files: flipped bits, overwritten bytes, cut-off ends,
// inserted and removed stretches. Whatever the damage, decoding must come back (no crash, no hang, no read out
// of bounds under the sanitizers) with either nothing or a whole, well-formed picture. The damage is drawn from a
// fixed seed, so a failure names a case that can be reproduced.

#include "ImageTestSupport.h"

#include "Platform/Image/DecodeLimits.h"
#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

#include <random>

using namespace imagetest;

namespace {

struct Fixture {
    std::string name;
    std::string command; // writes "fixture" in a folder holding pattern.png, pattern-alpha.png and dng.py
};

void PrintTo(const Fixture& fixture, std::ostream* out)
{
    *out << fixture.name;
}

// One to three kinds of damage, most often in the first bytes, where the headers that steer a decoder are.
std::vector<uint8_t> damaged(std::vector<uint8_t> bytes, std::mt19937& random)
{
    auto below = [&](std::size_t limit) { return std::uniform_int_distribution<std::size_t>(0, limit - 1)(random); };
    auto position = [&] {
        const std::size_t headerBytes = std::min<std::size_t>(bytes.size(), 128);
        return below(2) == 0 ? below(headerBytes) : below(bytes.size());
    };
    const std::size_t steps = 1 + below(3);
    for (std::size_t step = 0; step < steps && bytes.size() > 16; ++step) {
        switch (below(7)) {
        case 0: // one flipped bit
            bytes[position()] ^= static_cast<uint8_t>(1u << below(8));
            break;
        case 1: // a byte set to a random value
            bytes[position()] = static_cast<uint8_t>(below(256));
            break;
        case 2: // a byte at an extreme, as length and size fields hate
            bytes[position()] = below(2) == 0 ? 0x00 : 0xFF;
            break;
        case 3: // cut off anywhere
            bytes.resize(16 + below(bytes.size() - 16));
            break;
        case 4: { // a stretch removed
            const std::size_t at = position();
            const std::size_t count = std::min(bytes.size() - at, 1 + below(64));
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
            break;
        }
        case 5: { // random bytes inserted
            const std::size_t at = position();
            std::vector<uint8_t> inserted(1 + below(32));
            for (uint8_t& byte : inserted)
                byte = static_cast<uint8_t>(below(256));
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
            break;
        }
        default: { // a stretch copied over another, as a bad sector or a mixed-up write does
            const std::size_t from = below(bytes.size());
            const std::size_t to = position();
            const std::size_t count = std::min({bytes.size() - from, bytes.size() - to, 1 + below(64)});
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), count,
                        bytes.begin() + static_cast<std::ptrdiff_t>(to));
            break;
        }
        }
    }
    return bytes;
}

::testing::AssertionResult wellFormed(const std::optional<Bitmap>& image)
{
    if (!image)
        return ::testing::AssertionSuccess();
    if (image->width <= 0 || image->height <= 0 || image->width > maximumDecodedSide ||
        image->height > maximumDecodedSide)
        return ::testing::AssertionFailure() << "size " << image->width << "x" << image->height;
    if (image->pixels.size() != image->rowBytes() * static_cast<std::size_t>(image->height))
        return ::testing::AssertionFailure() << image->pixels.size() << " bytes of pixels for " << image->width
                                             << "x" << image->height;
    return ::testing::AssertionSuccess();
}

class DamagedFile : public ::testing::TestWithParam<Fixture> {};

TEST_P(DamagedFile, DecodesToNothingOrToAWholePicture)
{
    constexpr int damagedCopies = 150;
    const Fixture& fixture = GetParam();
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    std::ofstream(folder / "dng.py") << dngScript(6);
    ASSERT_TRUE(run(fixture.command, folder)) << readLog(folder);
    const std::vector<uint8_t> original = readBytes(folder / "fixture");
    ASSERT_TRUE(wellFormed(decodeFile(folder / "fixture")));
    ASSERT_TRUE(decodeFile(folder / "fixture")) << "the undamaged fixture decodes";

    std::mt19937 random(20261212);
    int openedCopies = 0;
    for (int copy = 0; copy < damagedCopies; ++copy) {
        const auto path = folder / "case";
        writeBytes(path, damaged(original, random));
        const auto source = ImageSource::open(path);
        if (!source)
            continue;
        ++openedCopies;
        // The headers alone are read as safely, and where the copy still decodes they tell its dimensions.
        const std::optional<ImageDimensions> dimensions = source->uprightDimensions();
        const std::optional<Bitmap> decoded = source->decodeFirstImage();
        EXPECT_TRUE(wellFormed(decoded)) << "damaged copy " << copy;
        if (decoded) {
            EXPECT_EQ(dimensions, (ImageDimensions{decoded->width, decoded->height})) << "damaged copy " << copy;
        }
        EXPECT_TRUE(wellFormed(source->decodeThumbnail(8))) << "damaged copy " << copy;
    }
    // Most damage leaves the format recognisable, so the decoders themselves met it.
    EXPECT_GT(openedCopies, damagedCopies / 2);
}

const Fixture fixtures[] = {
    {"BaselineJpeg", "convert pattern.png -quality 90 fixture.jpg && mv fixture.jpg fixture"},
    {"ProgressiveJpegTurnedByExif", "convert pattern.png -interlace JPEG -orient RightTop fixture.jpg && mv fixture.jpg fixture"},
    {"CmykJpeg", "convert pattern.png -colorspace CMYK fixture.jpg && mv fixture.jpg fixture"},
    {"PngWithAlpha", "cp pattern-alpha.png fixture"},
    {"InterlacedPalettePng", "convert pattern.png -type Palette -interlace PNG PNG8:fixture"},
    {"Gif", "convert pattern.png GIF:fixture"},
    {"InterlacedGifWithTransparency", "convert pattern-alpha.png -interlace GIF GIF:fixture"},
    {"Bmp24", "convert pattern.png BMP3:fixture"},
    {"BmpRunLength8", "convert pattern.png -type Palette -compress RLE BMP3:fixture"},
    {"BmpRunLength4", "convert pattern.png -colors 16 -type Palette -compress RLE BMP3:fixture"},
    {"Bmp32WithAlpha", "convert pattern-alpha.png BMP:fixture"},
    {"Bmp16", "convert pattern.png -define bmp:subtype=RGB565 BMP:fixture"},
    {"UncompressedTiff", "convert pattern.png -compress None TIFF:fixture"},
    {"LzwTiffWithAlpha", "convert pattern-alpha.png -compress LZW TIFF:fixture"},
    {"TiledTiff", "convert pattern.png -define tiff:tile-geometry=16x16 TIFF:fixture"},
    {"LosslessWebp", "convert pattern-alpha.png -define webp:lossless=true WEBP:fixture"},
    {"LossyWebp", "convert pattern.png -quality 80 WEBP:fixture"},
    {"Heic", "convert pattern.png fixture.heic && mv fixture.heic fixture"},
    {"Dng", "/usr/bin/python3 dng.py && mv case.dng fixture"},
};
INSTANTIATE_TEST_SUITE_P(Formats, DamagedFile, ::testing::ValuesIn(fixtures),
                         [](const auto& info) { return info.param.name; });

} // namespace

namespace {

// A one-pixel run-length BMP whose runs never end their line: some 2^31 pixels past the right edge, which a
// column counter that kept counting would overflow on.
TEST(DamagedBmp, DropsRunsFarPastTheRightEdge)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(run("/usr/bin/python3 -c \"import struct\n"
                    "runs = b'\\\\xff\\\\x01' * 8500000 + b'\\\\x00\\\\x01'\n"
                    "palette = b'\\\\x00\\\\x00\\\\x00\\\\x00\\\\x10\\\\x20\\\\x30\\\\x00'\n"
                    "info = struct.pack('<IiiHHIIiiII', 40, 1, 1, 1, 8, 1, len(runs), 2835, 2835, 2, 0)\n"
                    "offset = 14 + len(info) + len(palette)\n"
                    "head = b'BM' + struct.pack('<IHHI', offset + len(runs), 0, 0, offset)\n"
                    "open('case', 'wb').write(head + info + palette + runs)\"",
                    folder))
        << readLog(folder);
    const std::optional<Bitmap> image = decodeFile(folder / "case");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1);
    EXPECT_EQ(image->height, 1);
    EXPECT_EQ(image->pixels, (std::vector<uint8_t>{0x30, 0x20, 0x10}));
}

} // namespace

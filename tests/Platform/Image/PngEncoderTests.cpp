#include "Platform/Image/ImageEncoder.h"

#include "ImageToolHelpers.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace imagetest;

namespace {

// Checks a PNG file byte by byte with Python's own zlib: every chunk's CRC, and one zlib stream across all IDAT
// chunks whose Adler-32 checksum holds and whose size is the filtered rows'. Prints the number of IDAT chunks
// and the filter types used.
const char* const pngStructureScript = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
position, idat, names = 8, b'', []
while position < len(data):
    length, name = struct.unpack('>I4s', data[position:position + 8])
    body = data[position + 8:position + 8 + length]
    crc, = struct.unpack('>I', data[position + 8 + length:position + 12 + length])
    assert zlib.crc32(name + body) == crc, 'crc of ' + name.decode()
    names.append(name.decode())
    if name == b'IDAT':
        idat += body
    position += 12 + length
assert names[0] == 'IHDR' and names[-1] == 'IEND', names
width, height, depth, colour = struct.unpack('>IIBB', data[16:26])
raw = zlib.decompress(idat)
channels = 4 if colour == 6 else 3
assert len(raw) == height * (1 + width * channels), 'image data size'
filters = sorted(set(raw[y * (1 + width * channels)] for y in range(height)))
print(names.count('IDAT'), ','.join(str(f) for f in filters))
)";

struct StripCase {
    const char* name;
    int width;
    int height;
    PixelLayout layout;
    int leastIdatChunks;
};

std::ostream& operator<<(std::ostream& out, const StripCase& strip)
{
    return out << strip.name;
}

class LargePng : public testing::TestWithParam<StripCase> {};

// Large images are deflated in strips on several threads; the strips must join into one valid stream.
TEST_P(LargePng, IsOneValidStreamAcrossItsStrips)
{
    const StripCase& strip = GetParam();
    TemporaryDirectory folder;
    const Bitmap image = photoLikeBitmap(strip.width, strip.height, strip.layout);
    const auto encoded = encodeImage(image, UniformType::png);
    ASSERT_TRUE(encoded.has_value());
    const auto path = folder / "large.png";
    writeBytes(path, *encoded);

    const CommandResult structure = runPython(pngStructureScript, shellQuoted(path));
    ASSERT_EQ(structure.exitCode, 0) << structure.output;
    int idatChunks = 0;
    std::string filters;
    std::istringstream(structure.output) >> idatChunks >> filters;
    EXPECT_GE(idatChunks, strip.leastIdatChunks);
    EXPECT_NE(filters.find(','), std::string::npos)
        << "a photo-like picture should need more than one filter type, not only " << filters;

    // PIL, because ImageMagick's policy here refuses images over 16000 pixels wide.
    const auto decoded = decodeWithPil(path);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, strip.width);
    EXPECT_EQ(decoded->height, strip.height);
    EXPECT_TRUE(decoded->rgba == asRgba(image)) << "pixels differ";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LargePng,
    testing::Values(StripCase{"rgba_three_strips", 1100, 1000, PixelLayout::rgba8, 3},
                    StripCase{"rgb_two_strips", 1000, 800, PixelLayout::rgb8, 2},
                    // Each row is larger than a strip, so every strip is one row primed by the row above.
                    StripCase{"rgb_rows_wider_than_a_strip", 800000, 3, PixelLayout::rgb8, 3}),
    [](const testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

TEST(PngEncoding, GivesTheSameBytesEveryTime)
{
    const Bitmap image = photoLikeBitmap(1000, 800, PixelLayout::rgb8);
    const auto first = encodeImage(image, UniformType::png);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(encodeImage(image, UniformType::png), first);
}

} // namespace

// A limit below the file's size stops the encoding; one at or above it gives the very file encodeImage writes.
TEST(PngEncoding, StopsOnlyWhenTheFileIsCertainToExceedTheLimit)
{
    // Large enough for many strips, so the stop comes before most of them are deflated.
    const Bitmap image = photoLikeBitmap(1200, 1500, PixelLayout::rgb8);
    const auto whole = encodeImage(image, UniformType::png);
    ASSERT_TRUE(whole);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1000}, whole->size() / 2, whole->size() - 1}) {
        const auto limited = encodeImageWithin(image, UniformType::png, std::nullopt, limit);
        ASSERT_TRUE(limited) << limit;
        EXPECT_TRUE(limited->overLimit) << limit;
    }
    for (std::size_t limit : {whole->size(), whole->size() * 2}) {
        const auto limited = encodeImageWithin(image, UniformType::png, std::nullopt, limit);
        ASSERT_TRUE(limited) << limit;
        EXPECT_FALSE(limited->overLimit) << limit;
        EXPECT_EQ(limited->bytes, *whole) << limit;
    }
}

/*
 * Has outside tools write one small file per table row, decodes it with ImageSource and compares
 * the pixels with an independent result. The row's command builds the file; the test opens it
 * under a neutral name, checks format, layout and dimensions, then restores the name so that the
 * reference can be made. By default the reference comes from referenceDecode; a row for which that
 * would not do brings its own command, which writes expected.pnm. The Python scripts below serve
 * rows whose files ImageMagick does not write as needed, or reads differently.
 */
#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

using namespace imagetest;

namespace {
// One row of decodeCases. Only expectedCommand has a default, so a new row must fill in the six
// fields before it, in this order. The files a row names are relative to a temporary folder that
// the test makes for that row alone.
struct DecodeCase {
    std::string name;
    // Has to be exactly the name that the command leaves behind, as the test renames this file and
    // a wrong name makes the rename throw. Its extension may tell ImageMagick what to write and
    // read, but is hidden from the decoder under test.
    std::string file;    // what `command` writes, from pattern.png and pattern-alpha.png
    // Steps are joined with && so that one failing tool fails the whole command, and the test
    // stops there with the log, not later with a puzzling picture.
    std::string command;
    ImageFileFormat format;
    // What the decoder should hand out, not what the file stores: grey, palette, CMYK and 16-bit
    // files are expected as 8-bit rgb8, or as rgba8 where they carry transparency.
    // GifFrameSmallerThanScreen is rgba8 because its 10x8 frame leaves part of the screen
    // uncovered.
    PixelLayout layout;
    // Handed to samePixels. It is 0 where both results must agree exactly, as for PngRgb, and
    // grows where rounding may differ: 1 for 16-bit samples brought down to 8, 2 for CMYK, 3 for
    // lossy WebP.
    int tolerance;
    // Empty selects referenceDecode. A command here may read the row's file under its original
    // name, or go round it: JpegWithoutEndMarker takes its expectation from whole.jpg, the same
    // picture before its last two bytes were cut.
    std::string expectedCommand = {}; // writes expected.pnm; ImageMagick's decoding is the reference otherwise
};

// Found by googletest through argument-dependent lookup, so a failure shows the row's name and not
// a dump of its bytes.
void PrintTo(const DecodeCase& decodeCase, std::ostream* out)
{
    *out << decodeCase.name;
}

class FormatDecoding : public ::testing::TestWithParam<DecodeCase> {};

// ASSERT ends the case where later steps would have nothing to work on; EXPECT lets it go on, so a
// wrong format or layout and wrong pixels are reported together.
TEST_P(FormatDecoding, RecognisesTheContentAndMatchesAnIndependentDecoder)
{
    const DecodeCase& testCase = GetParam();
    // Declared first, so it is destroyed last, after the source that was opened from a file in it.
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    ASSERT_TRUE(run(testCase.command, folder)) << readLog(folder);
    // A misleading name proves recognition goes by content.
    std::filesystem::rename(folder / testCase.file, folder / "case.dat");
    std::string whyNot;
    const auto source = ImageSource::open(folder / "case.dat", &whyNot);
    ASSERT_TRUE(source) << whyNot;
    EXPECT_EQ(source->format(), testCase.format);
    const auto decoded = source->decodeFirstImage(&whyNot);
    ASSERT_TRUE(decoded) << whyNot;
    EXPECT_EQ(decoded->layout, testCase.layout);
    // Checked apart from the pixel comparison below, so a short or overlong buffer is reported as
    // such.
    EXPECT_EQ(decoded->pixels.size(), decoded->rowBytes() * decoded->height);
    // The dimensions told by the source and those of the decoded picture come from separate calls
    // and must agree. The parentheses around ImageDimensions keep the comma between its braces
    // from splitting the macro's arguments.
    EXPECT_EQ(source->uprightDimensions(), (ImageDimensions{decoded->width, decoded->height}));
    // Reference commands name the file as the row does, for example heif-convert case.heic, and
    // would not find it as case.dat. The decoded picture is already in memory, so the rename
    // cannot change it.
    std::filesystem::rename(folder / "case.dat", folder / testCase.file);
    // There are three ways out. With no command, referenceDecode reads the file. With one that
    // succeeds, the picture it wrote to expected.pnm is read. With one that fails, the result is
    // empty, so the next assertion stops the test and shows the log.
    const auto reference = testCase.expectedCommand.empty() ? referenceDecode(folder / testCase.file, folder)
                           : run(testCase.expectedCommand, folder) ? readPam(folder / "expected.pnm")
                                                                   : std::nullopt;
    ASSERT_TRUE(reference) << readLog(folder);
    EXPECT_TRUE(samePixels(*decoded, *reference, testCase.tolerance));
}

// ImageMagick writes CMYK JPEGs the way Adobe applications do: inverted inks, marked by an APP14 "Adobe" segment.
// Without that segment the same samples mean plain inks; the Python step removes it. ImageMagick and PIL read
// every CMYK JPEG as inverted, so the expected picture for plain inks is computed from PIL's samples instead:
// PIL's value v is 255 minus the stored ink, so a plain ink leaves v/255 of the paper uncovered.
constexpr const char* removeAdobeSegment = R"(/usr/bin/python3 -c "
import struct
data = open('adobe.jpg', 'rb').read()
out, at = data[:2], 2
while at < len(data):
    marker, length = data[at + 1], struct.unpack('>H', data[at + 2:at + 4])[0]
    if marker != 0xEE:
        out += data[at:at + 2 + length]
    at += 2 + length
    if marker == 0xDA:
        out += data[at:]
        break
assert b'Adobe' not in out
open('case.jpg', 'wb').write(out)
")";

// Each channel is scaled by the share of paper that black leaves, then rounded: with v = 200 and k
// = 128, (25600 + 127) // 255 is 100. The 127 turns the truncating division into rounding to
// nearest. The name y2 keeps the yellow sample from overwriting the row counter y, which putpixel
// still needs. The mode check stops the script if case.jpg is not CMYK, and the test then fails
// for want of a reference. The result is saved as expected.pnm because the test reads the
// reference under that fixed name.
constexpr const char* expectPlainInks = R"(/usr/bin/python3 -c "
from PIL import Image
image = Image.open('case.jpg')
assert image.mode == 'CMYK'
expected = Image.new('RGB', image.size)
for y in range(image.size[1]):
    for x in range(image.size[0]):
        c, m, y2, k = image.getpixel((x, y))
        expected.putpixel((x, y), tuple((v * k + 127) // 255 for v in (c, m, y2)))
expected.save('expected.pnm', 'PPM')
")";

// Rows stored top row first, which the BMP format says with a negative height.
constexpr const char* flipBmpToTopDown = R"(/usr/bin/python3 -c "
import struct
data = bytearray(open('bottomup.bmp', 'rb').read())
offset = struct.unpack('<I', data[10:14])[0]
width, height = struct.unpack('<ii', data[18:26])
bits = struct.unpack('<H', data[28:30])[0]
stride = (width * bits + 31) // 32 * 4
rows = [data[offset + i * stride: offset + (i + 1) * stride] for i in range(height)]
data[22:26] = struct.pack('<i', -height)
data[offset:offset + stride * height] = b''.join(reversed(rows))
open('case.bmp', 'wb').write(data)
")";

// ImageMagick writes no 4-bit run-length BMP; this one mixes encoded runs (even rows) and literal runs (odd rows).
constexpr const char* writeRle4Bmp = R"(/usr/bin/python3 -c "
import struct
width, height = 23, 17
palette = b''.join(struct.pack('<BBBB', (i * 37) % 256, (i * 91) % 256, (i * 16) % 256, 0) for i in range(16))
def index(x, y): return (x * 3 + y * 5) % 16
data = b''
for y in range(height):
    row = [index(x, y) for x in range(width)]
    if y % 2 == 0:
        for x in range(0, width, 2):
            pair = row[x:x + 2]
            data += bytes([len(pair), pair[0] << 4 | (pair[1] if len(pair) > 1 else 0)])
    else:
        packed = bytes((row[x] << 4 | (row[x + 1] if x + 1 < width else 0)) for x in range(0, width, 2))
        data += bytes([0, width]) + packed + (b'\0' if len(packed) % 2 else b'')
    data += bytes([0, 0])
data += bytes([0, 1])
offset = 14 + 40 + len(palette)
info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 4, 2, len(data), 2835, 2835, 16, 0)
open('case.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + info + palette + data)
")";

// ImageMagick reads the one-bit alpha of 16-bit BMPs as half transparent; this reads the pixels by the format's
// definition (5 bits each of red, green and blue under a top alpha bit) and writes a PAM.
constexpr const char* expectArgb1555 = R"(/usr/bin/python3 -c "
import struct
data = open('case.bmp', 'rb').read()
offset = struct.unpack('<I', data[10:14])[0]
width, height = struct.unpack('<ii', data[18:26])
assert struct.unpack('<HI', data[28:34]) == (16, 3)
assert struct.unpack('<IIII', data[54:70]) == (0x7C00, 0x03E0, 0x001F, 0x8000)
stride = (width * 16 + 31) // 32 * 4
five = lambda v: (v * 255 + 15) // 31
pixels = [None] * (width * height)
for row in range(height):
    for x in range(width):
        p = struct.unpack('<H', data[offset + row * stride + 2 * x: offset + row * stride + 2 * x + 2])[0]
        pixels[(height - 1 - row) * width + x] = bytes([five(p >> 10 & 31), five(p >> 5 & 31), five(p & 31), 255 if p >> 15 else 0])
header = 'P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n' % (width, height)
open('expected.pnm', 'wb').write(header.encode() + b''.join(pixels))
")";

// A progressive JPEG of 98 scans, near the most cjpeg writes (coefficients of each component sent alone, then
// refined): far more than real encoders use, and still under the decoder's limit on scans.
constexpr const char* manyScanJpeg = R"(convert pattern.png pattern.ppm && /usr/bin/python3 -c "
lines = ['0,1,2: 0-0, 0, 1;'] + ['%d: %d-%d, 0, 1;' % (c, k, k) for c in range(3) for k in range(1, 17)]
lines += ['0,1,2: 0-0, 1, 0;'] + ['%d: %d-63, 0, 1;' % (c, 17) for c in range(3)]
lines += ['%d: %d-%d, 1, 0;' % (c, k, k) for c in range(3) for k in range(1, 15)]
lines += ['%d: 15-63, 1, 0;' % c for c in range(3)]
assert len(lines) == 98
open('scans.txt', 'w').write(chr(10).join(lines))
" && cjpeg -sample 1x1 -scans scans.txt -outfile case.jpg pattern.ppm)";

// Several rows choose input on which a mistake shows. Negating the second page or frame exposes a
// decoder that returns the wrong one. An 8-bit value v widened to 16 bits is v * 257, which
// survives simply dropping the low byte; multiplying by 0.93 gives values such as 60947.55 for
// 65535, or 237.15 on the 8-bit scale, so the reduction has to be close. Alpha is cut at 50% for
// GifTransparent because a GIF pixel is either opaque or clear. The doubled backslashes reach the
// shell as single ones, which keep it from interpreting the parentheses itself.
const DecodeCase decodeCases[] = {
    // JPEG
    {"JpegBaseline", "case.jpg", "convert pattern.png -quality 92 case.jpg", ImageFileFormat::jpeg, PixelLayout::rgb8, 1},
    {"JpegProgressive", "case.jpg", "convert pattern.png -interlace JPEG case.jpg", ImageFileFormat::jpeg, PixelLayout::rgb8, 1},
    {"JpegProgressiveInNinetyEightScans", "case.jpg", manyScanJpeg, ImageFileFormat::jpeg, PixelLayout::rgb8, 1},
    {"JpegWithoutEndMarker", "case.jpg", "convert pattern.png whole.jpg && head -c -2 whole.jpg > case.jpg", ImageFileFormat::jpeg, PixelLayout::rgb8, 1, "convert whole.jpg -depth 8 PPM:expected.pnm"},
    {"JpegGrey", "case.jpg", "convert pattern.png -colorspace Gray case.jpg", ImageFileFormat::jpeg, PixelLayout::rgb8, 1},
    {"JpegWithoutChromaSubsampling", "case.jpg", "convert pattern.png -sampling-factor 1x1 case.jpg", ImageFileFormat::jpeg, PixelLayout::rgb8, 1},
    {"JpegAdobeInvertedCmyk", "case.jpg", "convert pattern.png -colorspace CMYK case.jpg", ImageFileFormat::jpeg, PixelLayout::rgb8, 2},
    {"JpegPlainCmyk", "case.jpg",
     std::string("convert pattern.png -colorspace CMYK -define jpeg:colorspace=cmyk adobe.jpg && ") + removeAdobeSegment,
     ImageFileFormat::jpeg, PixelLayout::rgb8, 2, expectPlainInks},
    // PNG
    {"PngRgb", "case.png", "convert pattern.png PNG24:case.png", ImageFileFormat::png, PixelLayout::rgb8, 0},
    {"PngRgba", "case.png", "convert pattern-alpha.png PNG32:case.png", ImageFileFormat::png, PixelLayout::rgba8, 0},
    {"PngRgb16", "case.png", "convert pattern.png -depth 16 -evaluate multiply 0.93 PNG48:case.png", ImageFileFormat::png, PixelLayout::rgb8, 1},
    {"PngRgba16", "case.png", "convert pattern-alpha.png -depth 16 -evaluate multiply 0.93 PNG64:case.png", ImageFileFormat::png, PixelLayout::rgba8, 1},
    {"PngPaletteWithTransparency", "case.png", "convert pattern-alpha.png -channel A -threshold 50% +channel PNG8:case.png", ImageFileFormat::png, PixelLayout::rgba8, 0},
    {"PngPalette4Bit", "case.png", "convert pattern.png -colors 16 PNG8:case.png", ImageFileFormat::png, PixelLayout::rgb8, 0},
    {"PngGrey", "case.png", "/usr/bin/python3 -c \"from PIL import Image; Image.open('pattern.png').convert('L').save('case.png')\"", ImageFileFormat::png, PixelLayout::rgb8, 0},
    {"PngGrey16", "case.png", "convert pattern.png -colorspace Gray -depth 16 -evaluate multiply 0.93 -define png:color-type=0 -define png:bit-depth=16 case.png", ImageFileFormat::png, PixelLayout::rgb8, 1},
    {"PngGreyWithAlpha", "case.png", "/usr/bin/python3 -c \"from PIL import Image; Image.open('pattern-alpha.png').convert('LA').save('case.png')\"", ImageFileFormat::png, PixelLayout::rgba8, 0},
    {"PngOneBit", "case.png", "convert pattern.png -monochrome case.png", ImageFileFormat::png, PixelLayout::rgb8, 0},
    {"PngInterlaced", "case.png", "convert pattern-alpha.png -interlace PNG PNG32:case.png", ImageFileFormat::png, PixelLayout::rgba8, 0},
    // TIFF
    {"TiffUncompressed", "case.tif", "convert pattern.png -compress None case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 0},
    {"TiffLzw", "case.tif", "convert pattern.png -compress LZW case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 0},
    {"TiffDeflateBigEndian", "case.tif", "convert pattern.png -compress Zip -endian MSB case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 0},
    {"TiffJpeg", "case.tif", "convert pattern.png -compress JPEG case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 2},
    {"TiffRgba", "case.tif", "convert pattern-alpha.png -compress LZW case.tif", ImageFileFormat::tiff, PixelLayout::rgba8, 0},
    // Premultiplied colour loses precision where alpha is small; at half opacity and more it is within a level.
    {"TiffPremultipliedAlpha", "case.tif", "convert pattern-alpha.png -channel A +level 50%,100% +channel -define tiff:alpha=associated case.tif", ImageFileFormat::tiff, PixelLayout::rgba8, 2},
    {"TiffRgb16", "case.tif", "convert pattern.png -depth 16 -evaluate multiply 0.93 case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 1},
    {"TiffRgba16", "case.tif", "convert pattern-alpha.png -depth 16 -evaluate multiply 0.93 case.tif", ImageFileFormat::tiff, PixelLayout::rgba8, 1},
    {"TiffGrey", "case.tif", "convert pattern.png -colorspace Gray case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 0},
    {"TiffGrey16", "case.tif", "convert pattern.png -colorspace Gray -depth 16 -evaluate multiply 0.93 case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 1},
    {"TiffPalette", "case.tif", "convert pattern.png -type Palette case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 1},
    {"TiffBilevelGroup4", "case.tif", "convert pattern.png -monochrome -compress Group4 case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 0},
    {"TiffCmyk", "case.tif", "convert pattern.png -colorspace CMYK -compress None case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 2},
    {"TiffTiled", "case.tif", "convert pattern.png -define tiff:tile-geometry=16x16 case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 0},
    {"TiffFirstPageOfTwo", "case.tif", "convert pattern.png \\( pattern.png -negate \\) case.tif", ImageFileFormat::tiff, PixelLayout::rgb8, 0},
    // BMP
    {"Bmp24", "case.bmp", "convert pattern.png BMP3:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 0},
    {"Bmp8Palette", "case.bmp", "convert pattern.png -compress None -type Palette BMP3:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 0},
    {"Bmp4Palette", "case.bmp", "convert pattern.png -colors 16 -type Palette BMP3:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 0},
    {"Bmp1Bit", "case.bmp", "convert pattern.png -monochrome BMP3:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 0},
    {"BmpRle8", "case.bmp", "convert pattern.png -type Palette -compress RLE BMP3:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 0},
    {"BmpRle4", "case.bmp", writeRle4Bmp, ImageFileFormat::bmp, PixelLayout::rgb8, 0},
    {"Bmp16Rgb565Bitfields", "case.bmp", "convert pattern.png -define bmp:subtype=RGB565 BMP:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 1},
    {"Bmp16Rgb555", "case.bmp", "convert pattern.png -define bmp:subtype=RGB555 BMP:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 1},
    {"Bmp16Argb1555", "case.bmp", "convert pattern-alpha.png -define bmp:subtype=ARGB1555 BMP:case.bmp", ImageFileFormat::bmp, PixelLayout::rgba8, 0, expectArgb1555},
    {"Bmp32AlphaBitfields", "case.bmp", "convert pattern-alpha.png BMP:case.bmp", ImageFileFormat::bmp, PixelLayout::rgba8, 0},
    {"Bmp32WithoutAlpha", "case.bmp", "/usr/bin/python3 -c \"from PIL import Image; Image.open('pattern-alpha.png').save('case.bmp')\"", ImageFileFormat::bmp, PixelLayout::rgb8, 0, "convert pattern.png -depth 8 expected.pnm"},
    {"BmpTopDown", "case.bmp", std::string("convert pattern.png BMP3:bottomup.bmp && ") + flipBmpToTopDown, ImageFileFormat::bmp, PixelLayout::rgb8, 0, "convert pattern.png -depth 8 expected.pnm"},
    {"BmpTopDownPalette", "case.bmp", std::string("convert pattern.png -colors 16 -type Palette BMP3:bottomup.bmp && ") + flipBmpToTopDown, ImageFileFormat::bmp, PixelLayout::rgb8, 0, "convert bottomup.bmp -depth 8 expected.pnm"},
    {"BmpOs2CoreHeader", "case.bmp", "convert pattern.png BMP2:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 0},
    {"BmpOs2CoreHeaderPalette", "case.bmp", "convert pattern.png -colors 16 -type Palette BMP2:case.bmp", ImageFileFormat::bmp, PixelLayout::rgb8, 0},
    // GIF
    {"GifFirstFrameOfAnimation", "case.gif", "convert -delay 10 pattern.png \\( pattern.png -negate \\) case.gif", ImageFileFormat::gif, PixelLayout::rgb8, 0},
    {"GifTransparent", "case.gif", "convert pattern-alpha.png -channel A -threshold 50% +channel case.gif", ImageFileFormat::gif, PixelLayout::rgba8, 0},
    {"GifInterlaced", "case.gif", "convert pattern.png -interlace GIF case.gif", ImageFileFormat::gif, PixelLayout::rgb8, 0},
    {"GifFrameSmallerThanScreen", "case.gif", "convert pattern.png -crop 10x8+3+4 case.gif", ImageFileFormat::gif, PixelLayout::rgba8, 0,
     "convert case.gif -background none -flatten -depth 8 PAM:expected.pnm"},
    // WebP
    {"WebpLossless", "case.webp", "convert pattern.png -define webp:lossless=true case.webp", ImageFileFormat::webp, PixelLayout::rgb8, 0},
    {"WebpLossy", "case.webp", "convert pattern.png -quality 80 case.webp", ImageFileFormat::webp, PixelLayout::rgb8, 3},
    {"WebpLosslessAlpha", "case.webp", "convert pattern-alpha.png -define webp:lossless=true case.webp", ImageFileFormat::webp, PixelLayout::rgba8, 0},
    {"WebpFirstFrameOfAnimation", "case.webp", "convert -delay 10 -loop 0 pattern.png \\( pattern.png -negate \\) -define webp:lossless=true case.webp", ImageFileFormat::webp, PixelLayout::rgb8, 0},
    // HEIF
    // ImageMagick converts HEIF's YCbCr itself; libheif's own converter is the reference for its conversion.
    {"Heic", "case.heic", "convert pattern.png -quality 95 case.heic", ImageFileFormat::heif, PixelLayout::rgb8, 1,
     "heif-convert case.heic upright.png && convert upright.png -depth 8 PPM:expected.pnm"},
    {"HeicWithAlpha", "case.heic", "heif-enc -q 95 pattern-alpha.png -o case.heic", ImageFileFormat::heif, PixelLayout::rgba8, 1,
     "heif-convert case.heic upright.png && convert upright.png -depth 8 PAM:expected.pnm"},
};
// The row's name ends the full test name, for example
// Formats/FormatDecoding.RecognisesTheContentAndMatchesAnIndependentDecoder/PngRgb, which is what
// a test filter matches. Googletest wants letters, digits and underscores there and each name only
// once, so a new row cannot repeat a name or put a hyphen in it.
INSTANTIATE_TEST_SUITE_P(Formats, FormatDecoding, ::testing::ValuesIn(decodeCases),
                         [](const auto& info) { return info.param.name; });
} // namespace

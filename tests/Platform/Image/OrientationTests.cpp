/*
 * Checks that decoding a JPEG, TIFF or PNG file applies its EXIF orientation tag exactly once. For
 * each case, writeCase stores the pattern with the tag and has another tool produce the upright
 * picture; the test then decodes the file and compares size and pixels with that result.
 * makePatterns has to run first, because writeCase reads pattern.png from the same temporary
 * folder.
 */
#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

#include <array>

using namespace imagetest;

namespace {
struct OrientationCase {
    // Serves as the file extension, as the choice of tool in writeCase and as the start of the
    // test's name.
    std::string format;
    int tag;
    // PNG only: the EXIF chunk moved behind the image data, where readers meet it only after the pixels.
    bool exifAfterPixels = false;
};

void PrintTo(const OrientationCase& orientationCase, std::ostream* out)
{
    *out << orientationCase.format << orientationCase.tag << (orientationCase.exifAfterPixels ? "ExifLast" : "");
}

// Cuts the file after its 8-byte signature into whole chunks, each 12 bytes longer than its data
// for length, type and CRC. The eXIf chunk goes back in just before IEND, which must stay last.
// Since chunks move unchanged, their CRCs still hold.
constexpr const char* moveExifBehindPixels = R"(
import struct
data = open('case.png', 'rb').read()
chunks, at = [], 8
while at < len(data):
    length = struct.unpack('>I', data[at:at + 4])[0]
    chunks.append(data[at:at + 12 + length])
    at += 12 + length
exif = [chunk for chunk in chunks if chunk[4:8] == b'eXIf']
rest = [chunk for chunk in chunks if chunk[4:8] != b'eXIf']
assert len(exif) == 1 and rest[-1][4:8] == b'IEND'
open('case.png', 'wb').write(data[:8] + b''.join(rest[:-1] + exif + rest[-1:]))
)";

// Indexed by the tag itself: the empty entry 0 keeps tag 1 at index 1, so tag 6 gives RightTop.
constexpr std::array<const char*, 9> imageMagickNames = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                                                         "LeftTop", "RightTop", "RightBottom", "LeftBottom"};

// Writes case.<format> holding pattern.png with orientation `tag`, and expected.pnm, the picture turned upright
// by an independent tool (ImageMagick for JPEG and TIFF, PIL for PNG, whose EXIF chunk ImageMagick ignores).
bool writeCase(const OrientationCase& orientationCase, const TemporaryDirectory& folder)
{
    const std::string tag = std::to_string(orientationCase.tag);
    // The option -orient only records the tag and leaves the pixels as they are; the second
    // command, with -auto-orient, does the turning.
    if (orientationCase.format == "tiff")
        return run(std::string("convert pattern.png -orient ") + imageMagickNames[orientationCase.tag] +
                       " case.tiff && convert case.tiff -auto-orient -depth 8 PPM:expected.pnm",
                   folder);
    const std::string save = orientationCase.format == "jpeg" ? "save('case.jpeg', quality=95, exif=exif.tobytes())"
                                                              : "save('case.png', exif=exif.tobytes())";
    if (!runPython("from PIL import Image\n"
                   "exif = Image.Exif()\n"
                   "exif[0x0112] = " + tag + "\n"
                   "Image.open('pattern.png')." + save + "\n",
                   folder))
        return false;
    if (orientationCase.format == "jpeg")
        return run("convert case.jpeg -auto-orient -depth 8 PPM:expected.pnm", folder);
    // The assertion makes sure the tag really reached the file, as a lost tag would make the
    // expected picture wrong. The chunk is moved only after expected.pnm has been written, so PIL
    // reads the tag from its usual place.
    return runPython("from PIL import Image, ImageOps\n"
                     "image = Image.open('case.png')\n"
                     "assert image.getexif().get(0x0112) == " + tag + "\n"
                     "ImageOps.exif_transpose(image).save('expected.pnm', 'PPM')\n",
                     folder)
        && (!orientationCase.exifAfterPixels || runPython(moveExifBehindPixels, folder));
}

class OrientationTag : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(OrientationTag, IsAppliedOnceSoThePictureComesOutUpright)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    ASSERT_TRUE(writeCase(GetParam(), folder)) << readLog(folder);
    std::string whyNot;
    const auto decoded = decodeFile(folder / ("case." + GetParam().format), &whyNot);
    ASSERT_TRUE(decoded) << whyNot;
    // Tags 5 to 8 swap the sides, so the pattern, 23 wide as stored, comes out 17 wide.
    EXPECT_EQ(decoded->width, GetParam().tag >= 5 ? 17 : 23);
    const auto expected = readPam(folder / "expected.pnm");
    ASSERT_TRUE(expected);
    EXPECT_TRUE(samePixels(*decoded, *expected, 1));
}

std::vector<OrientationCase> allCases()
{
    std::vector<OrientationCase> cases;
    for (const char* format : {"jpeg", "tiff", "png"})
        for (int tag = 1; tag <= 8; ++tag)
            cases.push_back({format, tag});
    // Tag 1 covers a late chunk that changes nothing, tag 6 one that swaps the sides after the
    // pixels have been read.
    for (int tag : {1, 6})
        cases.push_back({"png", tag, true});
    return cases;
}
// gtest needs unique names within a suite: the suffix keeps png6 and png6ExifLast apart.
INSTANTIATE_TEST_SUITE_P(EveryTag, OrientationTag, ::testing::ValuesIn(allCases()), [](const auto& info) {
    return info.param.format + std::to_string(info.param.tag) + (info.param.exifAfterPixels ? "ExifLast" : "");
});
} // namespace

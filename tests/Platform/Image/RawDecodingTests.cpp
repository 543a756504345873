/*
 * Covers camera RAW files in two parts. The first writes a DNG with a Python script, opens it
 * through ImageSource and checks the developed picture's size, colours and orientation, its
 * thumbnail, and the refusal of a cut-off file. The second needs no decoding: it builds small TIFF
 * structures in memory and checks whether recogniseImageFormat calls them raw or plain TIFF.
 */
#include "ImageTestSupport.h"

#include "Platform/Image/ImageFormatRecognition.h"
#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

using namespace imagetest;

namespace {
const uint8_t* pixelAt(const Bitmap& image, int x, int y)
{
    // Rows are taken to follow each other without padding. The cast makes the multiplication run
    // in size_t instead of int; x and y are not checked against the picture's size.
    return image.pixels.data() + (std::size_t(y) * image.width + x) * image.channels();
}

TEST(RawDecoding, DevelopsADngThroughTheCameraPipeline)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(runPython(dngScript(1), folder)) << readLog(folder);
    std::string whyNot;
    const auto source = ImageSource::open(folder / "case.dng", &whyNot);
    ASSERT_TRUE(source) << whyNot;
    EXPECT_EQ(source->format(), ImageFileFormat::raw);
    const auto decoded = source->decodeFirstImage(&whyNot);
    ASSERT_TRUE(decoded) << whyNot;
    EXPECT_EQ(decoded->width, 64);
    EXPECT_EQ(decoded->height, 48);
    EXPECT_EQ(decoded->layout, PixelLayout::rgb8);
    // Columns 10 and 54 lie well inside the two halves, which meet at column 32. The margin of 60
    // asks only which colour dominates, because development need not keep exact values.
    const uint8_t* left = pixelAt(*decoded, 10, 24);
    const uint8_t* right = pixelAt(*decoded, 54, 24);
    EXPECT_GT(left[0], left[1] + 60);
    EXPECT_GT(left[0], left[2] + 60);
    EXPECT_GT(right[2], right[0] + 60);
    EXPECT_GT(right[2], right[1] + 60);
}

TEST(RawDecoding, TurnsTheDevelopedPictureByTheCameraOrientationOnce)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(runPython(dngScript(6), folder)) << readLog(folder);
    std::string whyNot;
    const auto decoded = decodeFile(folder / "case.dng", &whyNot);
    ASSERT_TRUE(decoded) << whyNot;
    // The 64 by 48 picture has its sides swapped once; a second quarter turn would bring back 64
    // by 48.
    ASSERT_EQ(decoded->width, 48);
    ASSERT_EQ(decoded->height, 64);
    // Turned clockwise, the red left half of the sensor is now the top.
    const uint8_t* top = pixelAt(*decoded, 24, 10);
    const uint8_t* bottom = pixelAt(*decoded, 24, 54);
    EXPECT_GT(top[0], top[2] + 60);
    EXPECT_GT(bottom[2], bottom[0] + 60);
}

TEST(RawDecoding, ThumbnailOfARawFileHasTheRequestedSize)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(runPython(dngScript(1), folder)) << readLog(folder);
    const auto source = ImageSource::open(folder / "case.dng");
    ASSERT_TRUE(source);
    const auto thumbnail = source->decodeThumbnail(16);
    ASSERT_TRUE(thumbnail);
    // The longer side goes from 64 to 16, a quarter, so 48 becomes 12.
    EXPECT_EQ(thumbnail->width, 16);
    EXPECT_EQ(thumbnail->height, 12);
}

TEST(RawDecoding, RefusesATruncatedDng)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(runPython(dngScript(1), folder)) << readLog(folder);
    auto bytes = readBytes(folder / "case.dng");
    // Keeps the first six tenths of the file. Opening must still succeed, so the refusal is
    // expected from decoding, with a reason that mentions RAW.
    bytes.resize(bytes.size() * 6 / 10);
    writeBytes(folder / "case.dng", bytes);
    std::string whyNot;
    const auto source = ImageSource::open(folder / "case.dng", &whyNot);
    ASSERT_TRUE(source) << whyNot;
    EXPECT_FALSE(source->decodeFirstImage(&whyNot));
    EXPECT_NE(whyNot.find("RAW"), std::string::npos) << whyNot;
}
} // namespace

namespace {
// A little-endian TIFF structure of two directories: the first (photometric `firstPhotometric`) points at the
// second (photometric `subPhotometric`) through its SubIFDs tag, the way NEF and ARW files nest sensor data.
std::vector<uint8_t> nestedTiff(uint16_t firstPhotometric, uint16_t subPhotometric)
{
    std::vector<uint8_t> bytes;
    // Low byte first, to match the "II" mark in the header.
    auto put16 = [&](uint32_t value) { bytes.insert(bytes.end(), {uint8_t(value), uint8_t(value >> 8)}); };
    auto put32 = [&](uint32_t value) { put16(value & 0xFFFF); put16(value >> 16); };
    bytes.insert(bytes.end(), {'I', 'I', 42, 0});
    put32(8);
    put16(2);                                  // first directory: two entries
    // A 16-bit value (type 3) sits in the first two of the entry's four value bytes. In
    // little-endian order put32 places it there and fills the other two with zeros.
    put16(262), put16(3), put32(1), put32(firstPhotometric);
    // The header takes 8 bytes and the first directory 2 + 2 * 12 + 4 = 30, so the second starts
    // at byte 38. Another entry in the first directory would move this offset by 12.
    put16(330), put16(4), put32(1), put32(38); // SubIFDs: the directory at byte 38
    // Zero ends the chain of directories, which leaves the SubIFDs entry as the only way to the
    // second one.
    put32(0);
    put16(1);                                  // second directory: one entry
    put16(262), put16(3), put32(1), put32(subPhotometric);
    put32(0);
    return bytes;
}

struct RecognitionCase {
    std::string name;
    std::vector<uint8_t> bytes;
    ImageFileFormat format;
};

// Without this gtest would fall back to dumping the raw bytes of the struct.
void PrintTo(const RecognitionCase& recognitionCase, std::ostream* out)
{
    *out << recognitionCase.name;
}

class TiffStructuredRecognition : public ::testing::TestWithParam<RecognitionCase> {};

TEST_P(TiffStructuredRecognition, TellsCameraRawFromPlainTiff)
{
    EXPECT_EQ(recogniseImageFormat(GetParam().bytes), GetParam().format);
}

// Canon's CR2 marks itself right after the TIFF header: "CR", major version 2, minor version 0.
const std::vector<uint8_t> cr2Header = {'I', 'I', 42, 0, 16, 0, 0, 0, 'C', 'R', 2, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0}; // an empty first directory at byte 16

// The first row also has a subdirectory, but 2 in both places, so nesting alone must not count as
// raw. The value 32803 must be noticed in either directory. cr2Header has to stay defined above
// this table, because it is copied here during start-up, in order of definition.
const RecognitionCase recognitionCases[] = {
    {"PlainRgbTiffWithSubDirectory", nestedTiff(2, 2), ImageFileFormat::tiff},
    {"SensorDataInASubDirectory", nestedTiff(6, 32803), ImageFileFormat::raw},
    {"LinearRawInASubDirectory", nestedTiff(2, 34892), ImageFileFormat::raw},
    {"SensorDataInTheFirstDirectory", nestedTiff(32803, 2), ImageFileFormat::raw},
    {"CanonHeader", cr2Header, ImageFileFormat::raw},
};
INSTANTIATE_TEST_SUITE_P(Structures, TiffStructuredRecognition, ::testing::ValuesIn(recognitionCases),
                         [](const auto& info) { return info.param.name; });
} // namespace

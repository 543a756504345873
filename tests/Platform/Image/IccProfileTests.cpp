#include "ImageTestSupport.h"

#include "Platform/Image/ImageSource.h"

#include <gtest/gtest.h>

using namespace imagetest;

namespace {
struct ProfileCase {
    std::string name;
    std::string command; // writes "case" from pattern.png and the sRGB profile srgb.icc
    bool profileKept;
};

void PrintTo(const ProfileCase& profileCase, std::ostream* out)
{
    *out << profileCase.name;
}

// Puts a copy of srgb.icc whose header claims another colour space into the JPEG made by `convert`, where
// libjpeg looks for profiles (an APP2 "ICC_PROFILE" segment right after the start marker).
std::string jpegWithProfileClaiming(const std::string& colourSpace, const std::string& convertOptions)
{
    return "convert pattern.png " + convertOptions + " plain.jpg && /usr/bin/python3 -c \"\n"
           "import struct\n"
           "profile = bytearray(open('srgb.icc', 'rb').read())\n"
           "profile[16:20] = b'" + colourSpace + "'\n"
           "segment = b'ICC_PROFILE\\0' + bytes([1, 1]) + profile\n"
           "jpeg = open('plain.jpg', 'rb').read()\n"
           "open('case', 'wb').write(jpeg[:2] + b'\\xff\\xe2' + struct.pack('>H', len(segment) + 2) + segment + jpeg[2:])\n"
           "\"";
}

class IccProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(IccProfile, TravelsWithThePixelsOnlyWhenItDescribesRgb)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    const std::vector<uint8_t> profile = srgbIccProfile(folder.path());
    ASSERT_FALSE(profile.empty());
    ASSERT_TRUE(run(GetParam().command, folder)) << readLog(folder);
    std::string whyNot;
    const auto decoded = decodeFile(folder / "case", &whyNot);
    ASSERT_TRUE(decoded) << whyNot;
    if (GetParam().profileKept)
        EXPECT_EQ(decoded->iccProfile, profile);
    else
        EXPECT_TRUE(decoded->iccProfile.empty());
}

const ProfileCase profileCases[] = {
    {"Jpeg", "convert pattern.png -profile srgb.icc JPEG:case", true},
    {"Png", "convert pattern.png -profile srgb.icc PNG:case", true},
    {"Tiff", "convert pattern.png -profile srgb.icc TIFF:case", true},
    {"Webp", "convert pattern.png -profile srgb.icc WEBP:case", true},
    {"Bmp", "convert pattern.png -profile srgb.icc BMP:case", true},
    {"Heic", "convert pattern.png -profile srgb.icc with-profile.png && heif-enc -q 90 with-profile.png -o case", true},
    {"RgbProfileInJpegSegment", jpegWithProfileClaiming("RGB ", ""), true},
    {"CmykProfileOfACmykJpeg", jpegWithProfileClaiming("CMYK", "-colorspace CMYK"), false},
    {"GreyProfileOfAGreyJpeg", jpegWithProfileClaiming("GRAY", "-colorspace Gray"), false},
};
INSTANTIATE_TEST_SUITE_P(Formats, IccProfile, ::testing::ValuesIn(profileCases),
                         [](const auto& info) { return info.param.name; });
} // namespace

namespace {
// A JPEG whose "ICC_PROFILE" segments are malformed in the way named by `segments`, a Python list of
// (sequence number, part count, bytes) put right after the start marker. libjpeg then ignores the profile with a
// warning; the pixels are whole.
std::string jpegWithIccSegments(const std::string& segments)
{
    return "convert pattern.png plain.jpg && /usr/bin/python3 -c \"\n"
           "import struct\n"
           "profile = open('srgb.icc', 'rb').read()\n"
           "half = len(profile) // 2\n"
           "inserted = b''\n"
           "for number, count, data in " + segments + ":\n"
           "    segment = b'ICC_PROFILE\\0' + bytes([number, count]) + data\n"
           "    inserted += b'\\xff\\xe2' + struct.pack('>H', len(segment) + 2) + segment\n"
           "jpeg = open('plain.jpg', 'rb').read()\n"
           "open('case.jpg', 'wb').write(jpeg[:2] + inserted + jpeg[2:])\n"
           "\"";
}

struct MalformedProfileCase {
    std::string name;
    std::string segments;
};

void PrintTo(const MalformedProfileCase& profileCase, std::ostream* out)
{
    *out << profileCase.name;
}

class MalformedJpegProfile : public ::testing::TestWithParam<MalformedProfileCase> {};

TEST_P(MalformedJpegProfile, LeavesThePixelsDecodedWithoutAProfile)
{
    TemporaryDirectory folder;
    ASSERT_TRUE(makePatterns(folder));
    ASSERT_FALSE(srgbIccProfile(folder.path()).empty());
    ASSERT_TRUE(run(jpegWithIccSegments(GetParam().segments), folder)) << readLog(folder);
    // The strict reference decoder takes the file: only the profile is wrong, not the picture.
    ASSERT_TRUE(run("djpeg -strict case.jpg >strict.ppm", folder)) << readLog(folder);

    std::string whyNot;
    const auto decoded = decodeFile(folder / "case.jpg", &whyNot);
    ASSERT_TRUE(decoded) << whyNot;
    EXPECT_TRUE(decoded->iccProfile.empty());
    const auto reference = readPam(folder / "strict.ppm");
    ASSERT_TRUE(reference);
    EXPECT_TRUE(samePixels(*decoded, *reference, 0));
}

const MalformedProfileCase malformedProfiles[] = {
    {"SameProfileTwice", "[(1, 1, profile), (1, 1, profile)]"},
    {"SecondPartMissing", "[(1, 2, profile[:half])]"},
    {"PartNumberBeyondTheCount", "[(3, 2, profile[:half]), (2, 2, profile[half:])]"},
};
INSTANTIATE_TEST_SUITE_P(Segments, MalformedJpegProfile, ::testing::ValuesIn(malformedProfiles),
                         [](const auto& info) { return info.param.name; });
} // namespace

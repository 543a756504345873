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

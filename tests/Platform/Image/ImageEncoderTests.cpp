/*
 * Encodes generated bitmaps with encodeImage, writes the bytes to a temporary folder and has PIL
 * or ImageMagick read them back, so the result is judged by programs that share no code with the
 * test. EncodedFile compares whole pictures per type and layout, while EveryOutputType runs the
 * same checks on profiles, malformed input, tiny images and threads for five types. The tests on
 * quality and threads need no reader: they compare encoded results, or their sizes, with one
 * another. The readers are external programs started through the shell, so a missing one makes the
 * tests that use it fail.
 */
#include "Platform/Image/ImageEncoder.h"

#include "ImageToolHelpers.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <thread>

using namespace imagetest;

namespace {

enum class Decoder { pil, imageMagick };

// One row of the round trip table: what to encode, who reads it back, and what that reader must
// report.
struct RoundTripCase {
    const char* name;
    UniformType type;
    PixelLayout layout;
    Decoder decoder;
    const char* decodedFormat; // HEIC reaches ImageMagick as libheif's PNG rendering
    const char* decodedMode;
    double largestMeanError; // 0 for lossless types
};

// Lets GoogleTest print the row's name in its messages; without it the raw bytes of the struct
// would be shown.
std::ostream& operator<<(std::ostream& out, const RoundTripCase& roundTrip)
{
    return out << roundTrip.name;
}

// What a reader shows of our pixels: JPEG has no alpha, so the encoder puts the picture on white first.
std::vector<uint8_t> expectedRgba(const Bitmap& image, UniformType type)
{
    std::vector<uint8_t> rgba = asRgba(image);
    // Rows without alpha come here with alpha 255 from asRgba, and the blend then leaves their
    // colours as they were.
    if (type == UniformType::jpeg) {
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            for (std::size_t channel = 0; channel < 3; ++channel) {
                // Blends the distance from white, with 127 added to round to nearest. Channel 55
                // at alpha 128 gives (200 * 128 + 127) / 255 = 100, so 155. Alpha 0 gives 255,
                // plain white, and alpha 255 gives the channel back.
                rgba[i + channel] = static_cast<uint8_t>(255 - ((255 - rgba[i + channel]) * rgba[i + 3] + 127) / 255);
            }
            rgba[i + 3] = 255;
        }
    }
    return rgba;
}

class EncodedFile : public testing::TestWithParam<RoundTripCase> {
protected:
    // GoogleTest builds a new fixture for each test, so the fixed file names used below don't meet
    // those of another test.
    TemporaryDirectory m_folder;
};

TEST_P(EncodedFile, DecodesWithAnIndependentReaderToTheSamePicture)
{
    const RoundTripCase& roundTrip = GetParam();
    // Odd sides exercise row padding and chroma subsampling at the edges.
    const Bitmap image = photoLikeBitmap(37, 23, roundTrip.layout);
    // The high quality keeps the lossy types under their error limits; the lossless ones ignore
    // it, as LosslessType checks.
    const auto encoded = encodeImage(image, roundTrip.type, 0.95f);
    ASSERT_TRUE(encoded.has_value());
    const auto path = m_folder / "encoded";
    writeBytes(path, *encoded);

    const auto decoded = roundTrip.decoder == Decoder::pil ? decodeWithPil(path) : decodeWithImageMagick(path);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->format, roundTrip.decodedFormat);
    EXPECT_EQ(decoded->mode, roundTrip.decodedMode);
    EXPECT_EQ(decoded->width, 37);
    EXPECT_EQ(decoded->height, 23);
    const std::vector<uint8_t> expected = expectedRgba(image, roundTrip.type);
    // Zero needs its own branch: a mean difference is never below 0, so the EXPECT_LT below could
    // not pass for a lossless type.
    if (roundTrip.largestMeanError == 0) {
        EXPECT_EQ(decoded->rgba, expected);
    } else {
        // The mean runs over all four channels, alpha included. Buffers of different length, or
        // empty ones, count as 1e9 and so fail here.
        EXPECT_LT(meanAbsoluteDifference(decoded->rgba, expected), roundTrip.largestMeanError);
    }
}

// The limits are mean errors in steps of 0 to 255. The names become part of the test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryType, EncodedFile,
    testing::Values(RoundTripCase{"png_rgb", UniformType::png, PixelLayout::rgb8, Decoder::pil, "PNG", "RGB", 0},
                    RoundTripCase{"png_rgba", UniformType::png, PixelLayout::rgba8, Decoder::pil, "PNG", "RGBA", 0},
                    RoundTripCase{"tiff_rgb", UniformType::tiff, PixelLayout::rgb8, Decoder::pil, "TIFF", "RGB", 0},
                    RoundTripCase{"tiff_rgba", UniformType::tiff, PixelLayout::rgba8, Decoder::pil, "TIFF", "RGBA", 0},
                    RoundTripCase{"bmp_rgb", UniformType::bmp, PixelLayout::rgb8, Decoder::pil, "BMP", "RGB", 0},
                    RoundTripCase{"bmp_rgba", UniformType::bmp, PixelLayout::rgba8, Decoder::pil, "BMP", "RGBA", 0},
                    RoundTripCase{"jpeg_rgb", UniformType::jpeg, PixelLayout::rgb8, Decoder::pil, "JPEG", "RGB", 4},
                    RoundTripCase{"jpeg_rgba_on_white", UniformType::jpeg, PixelLayout::rgba8, Decoder::pil, "JPEG",
                                  "RGB", 4},
                    RoundTripCase{"heic_rgb", UniformType::heic, PixelLayout::rgb8, Decoder::imageMagick, "PNG",
                                  "RGB", 6},
                    RoundTripCase{"heic_rgba", UniformType::heic, PixelLayout::rgba8, Decoder::imageMagick, "PNG",
                                  "RGBA", 6}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

class EveryOutputType : public testing::TestWithParam<UniformType> {
protected:
    TemporaryDirectory m_folder;
};

TEST_P(EveryOutputType, WritesTheIccProfileSoThatReadersFindItUnchanged)
{
    Bitmap image = photoLikeBitmap(16, 16, PixelLayout::rgb8);
    image.iccProfile = srgbIccProfile(m_folder.path());
    // An empty profile would let the final comparison pass with nothing written, because the
    // reader also returns empty when it finds none.
    ASSERT_FALSE(image.iccProfile.empty());
    const auto encoded = encodeImage(image, GetParam(), 0.9f);
    ASSERT_TRUE(encoded.has_value());
    const auto path = m_folder / "with-profile";
    writeBytes(path, *encoded);
    EXPECT_EQ(iccProfileReadByImageMagick(path), image.iccProfile);
}

TEST_P(EveryOutputType, WritesAPaddedProfileWithoutItsPadding)
{
    Bitmap image = photoLikeBitmap(16, 16, PixelLayout::rgb8);
    const std::vector<uint8_t> profile = srgbIccProfile(m_folder.path());
    image.iccProfile = profile;
    // Adds 13 zero bytes after the end of the profile. The size field at the start of its header
    // is untouched and still gives the original length, which is how the padding can be told
    // apart.
    image.iccProfile.resize(profile.size() + 13, 0);
    const auto encoded = encodeImage(image, GetParam(), 0.9f);
    ASSERT_TRUE(encoded.has_value());
    const auto path = m_folder / "padded-profile";
    writeBytes(path, *encoded);
    EXPECT_EQ(iccProfileReadByImageMagick(path), profile);
}

TEST_P(EveryOutputType, LeavesOutAProfileThatCannotDescribeRgbPixels)
{
    Bitmap image = photoLikeBitmap(16, 16, PixelLayout::rgb8);
    const std::vector<uint8_t> rgbProfile = srgbIccProfile(m_folder.path());
    ASSERT_GE(rgbProfile.size(), 128u);
    std::vector<uint8_t> greyProfile = rgbProfile;
    // Bytes 16 to 19 of an ICC header name the colour space of the data, so this profile is well
    // formed but describes grey pixels.
    std::copy_n("GRAY", 4, greyProfile.begin() + 16);
    const std::vector<uint8_t> truncatedProfile(rgbProfile.begin(), rgbProfile.begin() + 200);
    std::vector<uint8_t> notAProfile = rgbProfile;
    // Bytes 36 to 39 must hold the signature "acsp" in any ICC profile; overwriting them leaves
    // data that is not a profile at all.
    std::copy_n("xxxx", 4, notAProfile.begin() + 36);

    for (const auto& profile : {greyProfile, truncatedProfile, notAProfile}) {
        image.iccProfile = profile;
        const auto encoded = encodeImage(image, GetParam(), 0.9f);
        ASSERT_TRUE(encoded.has_value());
        const auto path = m_folder / "without-profile";
        writeBytes(path, *encoded);
        EXPECT_TRUE(iccProfileReadByImageMagick(path).empty());
        // An empty result above can also mean that ImageMagick failed to read the file. Decoding
        // it shows that only the profile was left out and the picture is still there.
        EXPECT_TRUE(decodeWithImageMagick(path).has_value());
    }
}

TEST_P(EveryOutputType, RefusesABitmapWhosePixelsDoNotMatchItsSize)
{
    // Each bitmap breaks one rule. Here 8 * 8 * 4 = 256 bytes are needed and 255 are left.
    Bitmap shortBuffer = photoLikeBitmap(8, 8, PixelLayout::rgba8);
    shortBuffer.pixels.pop_back();
    // Holds 8 * 8 * 3 = 192 bytes but claims four channels, which would need 256.
    Bitmap layoutMismatch = photoLikeBitmap(8, 8, PixelLayout::rgb8);
    layoutMismatch.layout = PixelLayout::rgba8;
    Bitmap noWidth = photoLikeBitmap(8, 8, PixelLayout::rgb8);
    noWidth.width = 0;
    Bitmap negativeHeight = photoLikeBitmap(8, 8, PixelLayout::rgb8);
    negativeHeight.height = -8;
    // The sides multiply to 2^60 pixels, which wraps to 0 in 32 bits, so a size check done in
    // 32-bit arithmetic could be fooled. The buffer still has 192 bytes.
    Bitmap hugeSides = photoLikeBitmap(8, 8, PixelLayout::rgb8);
    hugeSides.width = hugeSides.height = 1 << 30;
    for (const Bitmap& malformed : {shortBuffer, layoutMismatch, noWidth, negativeHeight, hugeSides, Bitmap{}}) {
        EXPECT_FALSE(encodeImage(malformed, GetParam(), 0.5f).has_value());
    }
}

TEST_P(EveryOutputType, EncodesAOnePixelImage)
{
    for (const PixelLayout layout : {PixelLayout::rgb8, PixelLayout::rgba8}) {
        // flatBitmap copies the given bytes as they are, so their number has to match the layout:
        // three for rgb8, four for rgba8.
        const Bitmap image = flatBitmap(1, 1, layout, layout == PixelLayout::rgb8 ? std::vector<uint8_t>{200, 30, 90}
                                                                                   : std::vector<uint8_t>{200, 30, 90, 255});
        const auto encoded = encodeImage(image, GetParam(), 1.0f);
        ASSERT_TRUE(encoded.has_value());
        const auto path = m_folder / "one-pixel";
        writeBytes(path, *encoded);
        const auto decoded = decodeWithImageMagick(path);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, 1);
        EXPECT_EQ(decoded->height, 1);
        // Both layouts are opaque, so one expected pixel serves for both. A mean below 4 over four
        // bytes allows a total difference of less than 16.
        EXPECT_LT(meanAbsoluteDifference(decoded->rgba, {200, 30, 90, 255}), 4.0);
    }
}

// The engine encodes several probes of one image at once; nothing may be shared between encodings.
TEST_P(EveryOutputType, GivesTheSameBytesWhenEncodingOnSeveralThreadsAtOnce)
{
    const Bitmap image = photoLikeBitmap(48, 32, PixelLayout::rgba8);
    const auto alone = encodeImage(image, GetParam(), 0.6f);
    // Stops before any thread exists. It also keeps the comparisons at the end meaningful, since
    // two empty results would be equal.
    ASSERT_TRUE(alone.has_value());
    // Sized before the threads start and not resized later, so the references they hold stay
    // valid. Each thread writes only its own element, which needs no lock.
    std::vector<std::optional<std::vector<uint8_t>>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&image, &result] { result = encodeImage(image, GetParam(), 0.6f); });
    }
    // Joining makes the results visible to this thread, so they may be read only after this loop.
    // A thread still joinable when destroyed would end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, alone);
    }
}

// Names the instances of both suites below that take a bare UniformType. Names must be unique
// within a suite, so two types without a case here would clash as "unknown".
std::string typeName(const testing::TestParamInfo<UniformType>& info)
{
    switch (info.param) {
    case UniformType::png: return "png";
    case UniformType::jpeg: return "jpeg";
    case UniformType::heic: return "heic";
    case UniformType::tiff: return "tiff";
    case UniformType::bmp: return "bmp";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Types, EveryOutputType,
                         testing::Values(UniformType::png, UniformType::jpeg, UniformType::heic, UniformType::tiff,
                                         UniformType::bmp),
                         typeName);

class LosslessType : public testing::TestWithParam<UniformType> {};

TEST_P(LosslessType, IgnoresTheQuality)
{
    const Bitmap image = photoLikeBitmap(24, 16, PixelLayout::rgba8);
    const auto atFull = encodeImage(image, GetParam(), 1.0f);
    // Without a value here, encodings that all failed would compare equal.
    ASSERT_TRUE(atFull.has_value());
    EXPECT_EQ(encodeImage(image, GetParam(), 0.3f), atFull);
    EXPECT_EQ(encodeImage(image, GetParam(), std::nullopt), atFull);
    // NaN makes every ordered comparison false, so a plain range check or clamp need not catch it;
    // a lossless type must not let it affect the bytes.
    EXPECT_EQ(encodeImage(image, GetParam(), std::numeric_limits<float>::quiet_NaN()), atFull);
}

INSTANTIATE_TEST_SUITE_P(Types, LosslessType, testing::Values(UniformType::png, UniformType::tiff, UniformType::bmp),
                         typeName);

TEST(HeicEncoding, SpendsFewerBytesAtALowerQuality)
{
    const Bitmap image = photoLikeBitmap(64, 64, PixelLayout::rgb8);
    const auto low = encodeImage(image, UniformType::heic, 0.1f);
    const auto high = encodeImage(image, UniformType::heic, 0.95f);
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->size(), high->size());
}

} // namespace

// The quality search relies on this to encode each setting once: should an encoder map qualities differently,
// this fails. HEIC percentages pair up on one x265 rate factor; JPEG qualities come to whole percentages.
TEST(LossyEncoderSetting, QualitiesOfOneSettingMakeTheSameFile)
{
    const Bitmap image = photoLikeBitmap(96, 64, PixelLayout::rgb8);
    const struct {
        UniformType type;
        float lower;
        float higher;
        bool sameSetting;
    } pairs[] = {{UniformType::heic, 0.01f, 0.02f, true},   {UniformType::heic, 0.29f, 0.3f, true},
                 {UniformType::heic, 0.61f, 0.62f, true},   {UniformType::heic, 0.3f, 0.31f, false},
                 {UniformType::jpeg, 0.001f, 0.014f, true}, {UniformType::jpeg, 0.8961f, 0.9035f, true},
                 {UniformType::jpeg, 0.894f, 0.896f, false}, {UniformType::jpeg, 0.994f, 0.996f, false}};
    for (const auto& pair : pairs) {
        const auto lower = lossyEncoderSetting(pair.type, pair.lower);
        const auto higher = lossyEncoderSetting(pair.type, pair.higher);
        // Both settings are dereferenced next, so they must exist. The printed lower quality tells
        // which row failed.
        ASSERT_TRUE(lower && higher) << pair.lower;
        EXPECT_EQ(*lower == *higher, pair.sameSetting) << pair.lower;
        // Checked in both directions: equal settings must give identical files, and different
        // settings must give different ones, so a setting can stand for the file it produces.
        const bool sameFile = encodeImage(image, pair.type, pair.lower) == encodeImage(image, pair.type, pair.higher);
        EXPECT_EQ(sameFile, pair.sameSetting) << pair.lower;
    }
    // Lossless types have no setting to search over, so they report none whatever the quality.
    for (UniformType lossless : {UniformType::png, UniformType::tiff, UniformType::bmp})
        EXPECT_FALSE(lossyEncoderSetting(lossless, 0.5f).has_value());
}

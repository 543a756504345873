/*
 * Exercises image conversion from output naming through scaling, encoding and writing, with fake
 * codecs in place of real ones. A test first sets the fake's decoded picture, encoded sizes or
 * refusals, passes fake.codecs() into the call, then checks the recorded encode and resample calls
 * and the files left in a temporary folder. Encoded bytes are expected to carry the picture's
 * width as their value, so file contents tell which picture was kept. Where a quality search runs
 * out without a fit, its seven full-size encodings come first in the record, so checks on the
 * fallback start at index 7.
 */
#include "Engines/ImageEngine/ImageConverter.h"

#include "FakeCodecs.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <set>

namespace fs = std::filesystem;

namespace {

using EncodeCall = FakeCodecs::EncodeCall;

// Gives the bare names on one folder level, so a test can compare everything a conversion left
// behind. A set is needed because directory iteration has no defined order.
std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Binary mode keeps newline translation from changing the bytes that tests compare. A file that
// cannot be opened gives an empty string, not an error.
std::string contentsOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A source file on disk; the fake codecs never read it, but the output is written beside it.
fs::path touch(const fs::path& path)
{
    // The temporary stream is destroyed at the end of this statement, so the file is closed and
    // complete before its path is handed on. The parent folder must exist, since a failed open
    // goes unreported here.
    std::ofstream(path) << "source";
    return path;
}

} // namespace

// Only the last extension is dropped, so a.b.heic keeps the stem a.b. If the source extension
// equals the format's apart from letter case, the stem gains _converted, because the output could
// otherwise land on the source. The spelling counts, not the kind of image: photo.jpeg to jpg is
// simply photo.jpg, while photo.JPG becomes photo_converted.jpg.
TEST(ImageConverter, NamesTheOutputAfterTheSourceAndTheFormat)
{
    struct Case {
        const char* source;
        OutputFormat format;
        const char* expected;
    };
    const Case cases[] = {
        {"/p/photo.PNG", OutputFormat::png, "/p/photo_converted.png"},
        {"/p/photo.png", OutputFormat::jpg, "/p/photo.jpg"},
        {"/p/photo.jpeg", OutputFormat::jpg, "/p/photo.jpg"},
        {"/p/photo.JPG", OutputFormat::jpg, "/p/photo_converted.jpg"},
        {"/p/scan", OutputFormat::tiff, "/p/scan.tiff"},
        {"/p/scan.tif", OutputFormat::tiff, "/p/scan.tiff"},
        {"/p/a.b.heic", OutputFormat::heic, "/p/a.b_converted.heic"},
        {"/p/raw.cr2", OutputFormat::bmp, "/p/raw.bmp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImageConverter::outputURL(c.source, c.format), fs::path(c.expected)) << c.source;
}

// The whole set is compared, so an extra extension fails as surely as a missing one. Entries are
// lower case and carry no dot.
TEST(ImageConverter, ListsFifteenSupportedInputExtensions)
{
    EXPECT_EQ(ImageConverter::supportedInputExtensions(),
              (std::set<std::string>{"jpg", "jpeg", "png", "webp", "heic", "heif", "tiff", "tif", "bmp", "gif",
                                     "cr2", "nef", "arw", "dng", "raw"}));
}

TEST(ImageConverter, ReportsASourceThatCannotBeOpenedAsErrorOne)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    fake.sourceOpens = false;
    auto result = ImageConverter::convertImage(touch(folder / "notes.txt"), OutputFormat::jpg,
                                               CompressionMode::quality, 0.8f, 0, DimensionScale::original,
                                               fake.codecs());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (platformfiles::Error{"Vemblark", 1, "Failed to read image at notes.txt"}));
    // The exact set shows that the failed conversion left nothing beside the source.
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"notes.txt"}));
}

// The source opens here but yields no picture, which must end the conversion before the size
// search begins. Target mode is used so that even a single probe would show up in the call list.
TEST(ImageConverter, ReportsASourceWithoutDecodableImageAsErrorTwo)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    fake.decodedImage.reset();
    auto result = ImageConverter::convertImage(touch(folder / "scan.png"), OutputFormat::jpg,
                                               CompressionMode::targetKB, 0.8f, 100, DimensionScale::original,
                                               fake.codecs());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (platformfiles::Error{"Vemblark", 2, "Could not decode image pixels from scan.png"}));
    EXPECT_TRUE(fake.encodeCalls.empty());
}

TEST(ImageConverter, ReportsAFolderThatTakesNoNewFileWithItsReasonBeforeAnyEncodingInBothModes)
{
    for (CompressionMode mode : {CompressionMode::quality, CompressionMode::targetKB}) {
        FakeCodecs fake;
        // The kernel's attribute file system refuses new files even to root.
        auto result = ImageConverter::convertImage("/sys/photo.png", OutputFormat::heic, mode, 0.8f, 100,
                                                   DimensionScale::half, fake.codecs());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  (platformfiles::Error{platformfiles::fileErrorDomain, platformfiles::fileWriteNoPermission,
                                        "You don't have permission to save the file \"photo.heic\" in this folder."}));
        EXPECT_TRUE(fake.encodeCalls.empty());
        EXPECT_TRUE(fake.resampleCalls.empty());
    }
}

// A kill during a long encoding must not leave a file beside the user's photo: none exists until the bytes do.
TEST(ImageConverter, MakesNoFileBeforeTheEncodingIsFinishedInBothModes)
{
    for (CompressionMode mode : {CompressionMode::quality, CompressionMode::targetKB}) {
        TemporaryDirectory folder;
        const fs::path source = touch(folder / "photo.png");
        FakeCodecs fake;
        std::vector<std::set<std::string>> namesWhileEncoding;
        // The callback runs in the middle of an encoding, so it sees the folder at the moment when
        // an output or temporary file created too early would show.
        fake.encodedSize = [&](const EncodeCall&, int) {
            namesWhileEncoding.push_back(namesIn(folder.path()));
            return std::optional<std::size_t>(100);
        };
        auto result = ImageConverter::convertImage(source, OutputFormat::heic, mode, 0.8f, 100,
                                                   DimensionScale::original, fake.codecs());
        ASSERT_TRUE(result) << result.error().localizedDescription;
        // With an empty list the loop below would pass without having checked anything.
        ASSERT_FALSE(namesWhileEncoding.empty());
        for (const auto& names : namesWhileEncoding)
            EXPECT_EQ(names, (std::set<std::string>{"photo.png"}));
        // Comparing the full set also rules out a temporary file left over after success.
        EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"photo.png", "photo.heic"}));
    }
}

TEST(ImageConverter, ReportsAFailedEncodingAsErrorFourAndLeavesNoFile)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    // An empty optional makes the fake's encoding fail. In quality mode that ends the conversion
    // with error 4, whereas the size search moves on to a smaller picture, as a later test shows.
    fake.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(); };
    auto result = ImageConverter::convertImage(touch(folder / "photo.png"), OutputFormat::tiff,
                                               CompressionMode::quality, 1.0f, 0, DimensionScale::original,
                                               fake.codecs());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (platformfiles::Error{"Vemblark", 4, "Failed to finalize image destination."}));
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"photo.png"}));
}

// The source's folder is never created, which is why touch is not used here. The error must keep
// its file domain and code instead of being turned into one of the converter's numbered errors;
// the message is left open.
TEST(ImageConverter, PassesAFailedWriteOfTheEncodedBytesThroughUnchanged)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    auto result = ImageConverter::convertImage(folder / "missing folder" / "photo.png", OutputFormat::jpg,
                                               CompressionMode::targetKB, 0, 100, DimensionScale::original,
                                               fake.codecs());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, platformfiles::fileErrorDomain);
    EXPECT_EQ(result.error().code, platformfiles::fileNoSuchFile);
}

// A .gif source shares its extension with none of the output formats, so each result is named
// source plus the new extension, without _converted.
TEST(ImageConverter, GivesTheQualityOnlyToLossyFormatsInQualityMode)
{
    for (OutputFormat format : allCases<OutputFormat>()) {
        TemporaryDirectory folder;
        FakeCodecs fake;
        auto result = ImageConverter::convertImage(touch(folder / "source.gif"), format, CompressionMode::quality,
                                                   0.3f, 0, DimensionScale::original, fake.codecs());
        ASSERT_TRUE(result) << result.error().localizedDescription;
        EXPECT_EQ(result.value(), folder / ("source." + std::string(fileExtension(format))));
        ASSERT_EQ(fake.encodeCalls.size(), 1u);
        EXPECT_EQ(fake.encodeCalls[0].type, uniformType(format));
        // A format that is not lossy must get no quality at all, not merely 1.0. For the others,
        // exact equality requires the caller's 0.3 to arrive unaltered.
        EXPECT_EQ(fake.encodeCalls[0].quality, isLossy(format) ? std::optional<float>(0.3f) : std::nullopt);
    }
}

TEST(ImageConverter, ConvertsFormatsAtTheirFixedQualities)
{
    // formatConversionQuality has a number for each row, but that number may reach the encoder
    // only when isLossy accepts the format. The loop therefore checks the table value and the
    // recorded call separately.
    const std::pair<OutputFormat, float> table[] = {
        {OutputFormat::jpg, 0.95f}, {OutputFormat::heic, 0.95f}, {OutputFormat::png, 1.0f},
        {OutputFormat::tiff, 1.0f}, {OutputFormat::bmp, 0.95f},
    };
    for (const auto& [format, quality] : table) {
        EXPECT_EQ(ImageConverter::formatConversionQuality(format), quality);
        TemporaryDirectory folder;
        // A new fake for each format keeps encodeCalls[0] tied to the format under test.
        FakeCodecs fake;
        ASSERT_TRUE(ImageConverter::convertFormat(touch(folder / "a.webp"), format, DimensionScale::original,
                                                  fake.codecs()));
        ASSERT_EQ(fake.encodeCalls.size(), 1u);
        if (isLossy(format))
            EXPECT_EQ(fake.encodeCalls[0].quality, quality);
        else
            EXPECT_FALSE(fake.encodeCalls[0].quality.has_value());
    }
}

// Converting photo.jpeg to jpg asks for photo.jpg, which is taken by another picture. The result
// moves to a numbered name, with the number before the extension: photo 2.jpg.
TEST(ImageConverter, NeverReplacesAnExistingFileAtTheOutputName)
{
    TemporaryDirectory folder;
    std::ofstream(folder / "photo.jpg") << "an unrelated photo";
    FakeCodecs fake;
    auto result = ImageConverter::convertImage(touch(folder / "photo.jpeg"), OutputFormat::jpg,
                                               CompressionMode::targetKB, 0, 200, DimensionScale::original,
                                               fake.codecs());
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value(), folder / "photo 2.jpg");
    // The list of names alone could not show that the existing file had been overwritten, so its
    // contents are checked too.
    EXPECT_EQ(contentsOf(folder / "photo.jpg"), "an unrelated photo");
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"photo.jpeg", "photo.jpg", "photo 2.jpg"}));
}

// One factor applies to both sides and the longer side decides it: 3000x4000 under a cap of 1280
// gives 1280 / 4000 = 0.32, hence 960x1280. Fractions are dropped, so half of 101x51 is 50x25. An
// empty result means that no redraw is needed, which covers the original scale and pictures
// already within the cap, such as 1920x1080.
TEST(ImageConverter, CapsDimensionsAsTheTableSays)
{
    struct Case {
        int width;
        int height;
        DimensionScale scale;
        std::optional<std::pair<int, int>> expected;
    };
    const Case cases[] = {
        {4000, 3000, DimensionScale::max1920, std::pair{1920, 1440}},
        {1920, 1080, DimensionScale::max1920, std::nullopt},
        {1080, 1920, DimensionScale::max1920, std::nullopt},
        {3000, 4000, DimensionScale::max1280, std::pair{960, 1280}},
        {1280, 1280, DimensionScale::max1280, std::nullopt},
        {101, 51, DimensionScale::half, std::pair{50, 25}},
        {10, 10, DimensionScale::half, std::pair{5, 5}},
        {4000, 3000, DimensionScale::original, std::nullopt},
        // 1920 / 2148 × 2148 is a hair under 1920 in floating point; the longer side still comes out at 1920.
        {2148, 1611, DimensionScale::max1920, std::pair{1920, 1440}},
        {1611, 2148, DimensionScale::max1920, std::pair{1440, 1920}},
        {2148, 2148, DimensionScale::max1920, std::pair{1920, 1920}},
    };
    for (const Case& c : cases) {
        FakeCodecs fake;
        std::optional<Bitmap> scaled = ImageConverter::scaleCGImage(blankBitmap(c.width, c.height), c.scale, fake.codecs());
        // This must be fatal: after it, a scaled picture guarantees that expected holds a value,
        // so the dereferences below are valid.
        ASSERT_EQ(scaled.has_value(), c.expected.has_value()) << c.width << "x" << c.height;
        if (scaled) {
            EXPECT_EQ(scaled->width, c.expected->first) << c.width << "x" << c.height;
            EXPECT_EQ(scaled->height, c.expected->second) << c.width << "x" << c.height;
        }
    }
}

// A refused redraw is not an error. The conversion carries on with the decoded 4000 pixels
// although the cap asked for 1920, and still encodes just once.
TEST(ImageConverter, ConvertsAtTheDecodedSizeWhenTheCapRedrawFails)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    fake.decodedImage = blankBitmap(4000, 3000);
    fake.resampleRefuses = [](const FakeCodecs::ResampleCall&) { return true; };
    ASSERT_TRUE(ImageConverter::convertImage(touch(folder / "big.png"), OutputFormat::bmp, CompressionMode::quality,
                                             1.0f, 0, DimensionScale::max1920, fake.codecs()));
    ASSERT_EQ(fake.encodeCalls.size(), 1u);
    EXPECT_EQ(fake.encodeCalls[0].width, 4000);
}

// 500 x 1024 is 512000, exactly the size that the fake reports, so the test also fixes the limit
// as inclusive. With 1000 bytes to the kilobyte, or a strict comparison, no probe would fit and
// fallback encodings would raise the count above seven.
TEST(ImageConverter, CountsTargetKilobytesAsTenTwentyFourBytes)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    fake.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(512000); };
    auto result = ImageConverter::convertImage(touch(folder / "a.png"), OutputFormat::jpg, CompressionMode::targetKB,
                                               0, 500, DimensionScale::original, fake.codecs());
    ASSERT_TRUE(result);
    EXPECT_EQ(fs::file_size(result.value()), 512000u);
    EXPECT_EQ(fake.encodeCalls.size(), 7u) << "the search alone; no fallback";
}

// Since 1024 is 2^10, the product reaches 2^63 at 2^53 kilobytes, one more than the type can hold.
// The last positive value that fits is (2^53 - 1) x 1024 = 2^63 - 1024, which is largest - 1023.
// On the negative side -2^53 x 1024 is exactly the smallest value, so clamping begins one kilobyte
// lower.
TEST(ImageConverter, SaturatesByteBudgetsThatSixtyFourBitsCannotHold)
{
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    constexpr int64_t smallest = std::numeric_limits<int64_t>::min();
    constexpr int64_t twoTo53 = int64_t(1) << 53;
    const std::pair<int64_t, int64_t> table[] = {
        {0, 0},
        {500, 512000},
        {-1, -1024},
        {twoTo53 - 1, largest - 1023},
        {twoTo53, largest},
        {largest, largest},
        {-twoTo53, smallest},
        {-twoTo53 - 1, smallest},
        {smallest, smallest},
    };
    for (const auto& [kilobytes, bytes] : table)
        EXPECT_EQ(ImageConverter::byteBudget(kilobytes), bytes) << kilobytes;
}

TEST(ImageConverter, TreatsAnEnormousTargetAsNoLimitAndANegativeOneAsUnreachable)
{
    TemporaryDirectory folder;
    FakeCodecs unlimited;
    unlimited.encodedSize = [](const EncodeCall& call, int) {
        // Sizes grow with quality, for example 500000 bytes at 0.5, as a search expects. The
        // dereference needs a lossy format, because other formats are encoded without a quality.
        return std::optional<std::size_t>(static_cast<std::size_t>(*call.quality * 1e6f));
    };
    auto result = ImageConverter::convertImage(touch(folder / "a.png"), OutputFormat::jpg, CompressionMode::targetKB,
                                               0, std::numeric_limits<int64_t>::max(), DimensionScale::original,
                                               unlimited.codecs());
    ASSERT_TRUE(result);
    // The figure agrees with seven halvings of the range 0.05 to 1 that all go upward: 1 - 0.95 /
    // 128 = 0.9926.
    EXPECT_NEAR(unlimited.encodedQualities().back(), 0.9926f, 0.0001) << "every probe fitted";

    FakeCodecs unreachable;
    auto negative = ImageConverter::convertImage(touch(folder / "b.png"), OutputFormat::jpg,
                                                 CompressionMode::targetKB, 0, std::numeric_limits<int64_t>::min(),
                                                 DimensionScale::original, unreachable.codecs());
    ASSERT_TRUE(negative);
    // No size can be below zero, so neither the search nor the smaller pictures can meet this
    // budget, and the last encoding is the one made without regard to it.
    EXPECT_EQ(unreachable.encodedQualities().back(), ImageConverter::lastResortQuality);
}

// The target of 1 kilobyte is 1024 bytes, so 500 fits and 5000 does not. The fallback redraws the
// picture at falling scales with a fixed quality and stops at the first one that fits.
TEST(ImageConverter, TriesSmallerPicturesAtQualityTwentyPercentWhenNoQualityFits)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    fake.decodedImage = blankBitmap(200, 100);
    // Full-size encodings never fit; smaller pictures fit from 60 pixels wide down (0.25 of 200 is 50).
    fake.encodedSize = [](const EncodeCall& call, int) {
        return std::optional<std::size_t>(call.width <= 60 ? 500 : 5000);
    };
    auto result = ImageConverter::convertImage(touch(folder / "a.png"), OutputFormat::jpg, CompressionMode::targetKB,
                                               0, 1, DimensionScale::original, fake.codecs());
    ASSERT_TRUE(result);
    EXPECT_EQ(fs::file_size(result.value()), 500u);
    EXPECT_EQ(contentsOf(result.value())[0], char(50)) << "the picture at scale 0.25";

    std::vector<int> widths;
    // The first seven calls are the quality search at full size; what follows is the fallback.
    for (std::size_t i = 7; i < fake.encodeCalls.size(); ++i) {
        widths.push_back(fake.encodeCalls[i].width);
        EXPECT_EQ(fake.encodeCalls[i].quality, 0.2f);
    }
    // The steps are 200 x 0.85, 0.75 and so on. 70 is still above the fake's limit of 60, so 50 is
    // the first width to fit and nothing smaller is tried.
    EXPECT_EQ(widths, (std::vector<int>{170, 150, 130, 110, 90, 70, 50}));
}

TEST(ImageConverter, MovesToTheNextSmallerPictureWhenARedrawIsRefusedOrAnEncodingFails)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    fake.decodedImage = blankBitmap(200, 100);
    // Scale 0.85 (170 wide) cannot be redrawn, 0.75 (150 wide) fails to encode, 0.65 (130 wide) fits.
    fake.resampleRefuses = [](const FakeCodecs::ResampleCall& call) { return std::trunc(call.width) == 170; };
    fake.encodedSize = [](const EncodeCall& call, int) -> std::optional<std::size_t> {
        if (call.width == 150)
            return std::nullopt;
        return call.width <= 130 ? 500 : 5000;
    };
    auto result = ImageConverter::convertImage(touch(folder / "a.png"), OutputFormat::tiff, CompressionMode::targetKB,
                                               0.9f, 1, DimensionScale::original, fake.codecs());
    ASSERT_TRUE(result);
    // All 500 bytes must carry the width 130, which shows that the file holds the picture that
    // fitted and not an earlier attempt.
    EXPECT_EQ(contentsOf(result.value()), std::string(500, char(130)));
    std::vector<int> widths;
    for (std::size_t i = 7; i < fake.encodeCalls.size(); ++i) {
        widths.push_back(fake.encodeCalls[i].width);
        EXPECT_FALSE(fake.encodeCalls[i].quality.has_value()) << "TIFF takes no quality";
    }
    // Width 170 is absent because its redraw was refused, so there was nothing to encode. Had 0.65
    // been applied to the 150-pixel picture instead of the full one, the last width would be 97.
    EXPECT_EQ(widths, (std::vector<int>{150, 130})) << "every size is a scale of the full picture";
    // The refused request counts as well: 170, 150 and 130 were all asked for.
    EXPECT_EQ(fake.resampleCalls.size(), 3u);
}

// Follows the fallback to its very end. Each encoding is 5000 bytes against a budget of 1024, so
// all qualities and all scales are used up, and the full picture is written over budget instead of
// returning an error.
TEST(ImageConverter, WritesTheFullPictureAtQualityTenPercentWhenNothingFits)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    fake.decodedImage = blankBitmap(200, 100);
    fake.encodedSize = [](const EncodeCall&, int) { return std::optional<std::size_t>(5000); };
    auto result = ImageConverter::convertImage(touch(folder / "a.png"), OutputFormat::jpg, CompressionMode::targetKB,
                                               0, 1, DimensionScale::original, fake.codecs());
    ASSERT_TRUE(result) << "an unmet target is no failure";
    EXPECT_EQ(fs::file_size(result.value()), 5000u);
    // Seven search probes, nine scaled pictures and one final encoding. The check is fatal because
    // the lines below index into these records.
    ASSERT_EQ(fake.encodeCalls.size(), 7u + 9u + 1u);
    ASSERT_EQ(fake.resampleCalls.size(), 9u);
    const double expectedScales[] = {0.85, 0.75, 0.65, 0.55, 0.45, 0.35, 0.25, 0.15, 0.05};
    // The widths are compared with a tolerance because the scales are floating-point values; the
    // smallest request is 200 x 0.05 = 10 pixels.
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(fake.resampleCalls[i].width, 200 * expectedScales[i], 1e-9);
    EXPECT_EQ(fake.encodeCalls.back().width, 200);
    EXPECT_EQ(fake.encodeCalls.back().quality, 0.1f);
}

// PNG takes no quality, so a target can be approached only by shrinking the picture. The target of
// 0 cannot be met by encodings as large as their width in pixels, which forces both endings: the
// smallest scaled result, or the full picture if no scaled one exists.
TEST(ImageConverter, WritesTheScaledPNGOrTheFullPictureWhenTheScalerHasNothing)
{
    TemporaryDirectory folder;
    FakeCodecs fake;
    fake.decodedImage = blankBitmap(200, 100);
    fake.encodedSize = [](const EncodeCall& call, int) { return std::optional<std::size_t>(call.width); };
    auto scaled = ImageConverter::convertImage(touch(folder / "a.jpg"), OutputFormat::png, CompressionMode::targetKB,
                                               0, 0, DimensionScale::original, fake.codecs());
    ASSERT_TRUE(scaled);
    // 200 times a scale just under 0.1 is just under 20, and dropping the fraction leaves 19
    // pixels, hence 19 bytes. A scale of exactly 0.1 would give 20.
    EXPECT_EQ(fs::file_size(scaled.value()), 19u) << "the smallest scaled encoding, at the running scale 0.0999...98";

    FakeCodecs refusing;
    refusing.decodedImage = blankBitmap(200, 100);
    refusing.resampleRefuses = [](const FakeCodecs::ResampleCall&) { return true; };
    refusing.encodedSize = [](const EncodeCall& call, int) { return std::optional<std::size_t>(call.width); };
    auto full = ImageConverter::convertImage(touch(folder / "b.jpg"), OutputFormat::png, CompressionMode::targetKB, 0,
                                             0, DimensionScale::original, refusing.codecs());
    ASSERT_TRUE(full);
    EXPECT_EQ(fs::file_size(full.value()), 200u);
    // With each redraw refused, both encodings can only be of the full picture: one before the
    // scaling attempts are exhausted and one more to produce the result.
    EXPECT_EQ(refusing.encodeCalls.size(), 2u);
}

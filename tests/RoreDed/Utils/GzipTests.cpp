/*
 * Compares gzipped with what other programs make of the same bytes. Where the parameters fix the
 * output, it must equal that of Python's zlib byte for byte; elsewhere the gzip command has to
 * restore the input. The generated input is the same on every run, and it travels through files in
 * a temporary directory because the commands take paths. Empty input, a refused level and the
 * mapping from zlib status to error kind are tested without a command.
 */
#include "RoreDed/Support/Command.h"
#include "RoreDed/Utils/Gzip.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

RoreDedData readFile(const std::filesystem::path& path)
{
    // A missing file reads as empty data, so a command that wrote nothing shows up as a mismatch.
    std::ifstream stream(path, std::ios::binary);
    return RoreDedData(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const RoreDedData& data)
{
    // Closed on return, so the whole file is there before a command opens it.
    std::ofstream stream(path, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// JSON-like text that compresses well, followed by bytes from a simple generator that hardly compress, so the
// output spans several of the compressor's 16 KiB output steps.
RoreDedData sampleInput(size_t textRecords, size_t noiseBytes)
{
    std::string text;
    // User numbers repeat after 97 records (record 98 is user-1 again) while the index goes on
    // counting, which gives the compressor long but not perfect matches.
    for (size_t record = 0; record < textRecords; ++record)
        text += R"({"event":"$screen","distinct_id":"user-)" + std::to_string(record % 97)
                + R"(","properties":{"$screen_name":"Queue","index":)" + std::to_string(record) + "}}\n";
    RoreDedData data(text.begin(), text.end());
    // The start must not be zero: shifts and exclusive-ors would keep it zero, and the noise would
    // be all zero bytes.
    uint32_t state = 2463534242u;
    for (size_t index = 0; index < noiseBytes; ++index) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data.push_back(static_cast<uint8_t>(state));
    }
    return data;
}

// What Python's zlib makes of the same input with the same parameters.
RoreDedData pythonCompressed(const TemporaryDirectory& directory, const RoreDedData& input, int level, int wBits)
{
    writeFile(directory / "input", input);
    // The script stands inside double quotes on the command line, so it uses only single quotes
    // itself. Its memory level and strategy must match those gzipped uses, since another memory
    // level can move the block ends and change the bytes.
    std::string script = "import sys, zlib; data = open(sys.argv[1], 'rb').read(); "
                         "c = zlib.compressobj(level=int(sys.argv[3]), method=zlib.DEFLATED, wbits=int(sys.argv[4]), "
                         "memLevel=9, strategy=zlib.Z_DEFAULT_STRATEGY); "
                         "open(sys.argv[2], 'wb').write(c.compress(data) + c.flush())";
    auto ran = runCommand("/usr/bin/python3 -c \"" + script + "\" " + (directory / "input").string() + " "
                          + (directory / "python.out").string() + " " + std::to_string(level) + " "
                          + std::to_string(wBits));
    // Not an ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(ran);
    return readFile(directory / "python.out");
}

} // namespace

// An ordinary gzip member of no data would still carry a 10-byte header and an 8-byte trailer;
// here the result has no bytes at all.
TEST(Gzip, EmptyInputGivesEmptyOutputWithoutAHeader)
{
    auto result = gzipped({});
    ASSERT_TRUE(result.hasValue());
    EXPECT_TRUE(result.value().empty());
}

struct GzipCase {
    size_t textRecords;
    size_t noiseBytes;
    // -1 asks zlib for its default level.
    int level;
    // 31 is 15 + 16, a 32 KiB window in a gzip wrapper; 15 is the same window in a zlib wrapper.
    int wBits;
};

class GzipAgainstPython : public testing::TestWithParam<GzipCase> {};

TEST_P(GzipAgainstPython, IsByteIdenticalToPythonsZlibWithTheSameParameters)
{
    TemporaryDirectory directory;
    const GzipCase& parameters = GetParam();
    RoreDedData input = sampleInput(parameters.textRecords, parameters.noiseBytes);
    auto result = gzipped(input, CompressionLevel{parameters.level}, parameters.wBits);
    ASSERT_TRUE(result.hasValue()) << result.error().message;
    EXPECT_EQ(result.value(), pythonCompressed(directory, input, parameters.level, parameters.wBits));
}

INSTANTIATE_TEST_SUITE_P(Gzip, GzipAgainstPython,
                         testing::Values(GzipCase{1, 0, -1, 31}, GzipCase{2000, 0, -1, 31}, GzipCase{500, 60000, -1, 31},
                                         GzipCase{300, 5000, 1, 31}, GzipCase{300, 5000, 9, 31},
                                         GzipCase{300, 5000, -1, 15}),
                         [](const testing::TestParamInfo<GzipCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // minus sign of level -1 has to go: {300, 5000, -1, 15} becomes
                             // 300records5000noiseLevelDefaultBits15.
                             const GzipCase& each = info.param;
                             return std::to_string(each.textRecords) + "records" + std::to_string(each.noiseBytes)
                                    + "noiseLevel" + (each.level < 0 ? "Default" : std::to_string(each.level))
                                    + "Bits" + std::to_string(each.wBits);
                         });

TEST(Gzip, StoresWithoutCompressionAtLevelZero)
{
    // Python frames stored blocks by how input was handed to it, so this level is checked by restoring it.
    TemporaryDirectory directory;
    RoreDedData input = sampleInput(300, 5000);
    auto result = gzipped(input, CompressionLevel::noCompression());
    ASSERT_TRUE(result.hasValue());
    // Stored blocks save nothing, and the header, block headers and trailer come on top, so the
    // output must be larger than the input.
    EXPECT_GT(result.value().size(), input.size());
    writeFile(directory / "stored.gz", result.value());
    auto restored = runCommand("/usr/bin/gzip -dc " + (directory / "stored.gz").string());
    ASSERT_TRUE(restored);
    EXPECT_EQ(RoreDedData(restored->begin(), restored->end()), input);
}

TEST(Gzip, OutputIsAGzipMemberThatGzipChecksAndRestores)
{
    TemporaryDirectory directory;
    RoreDedData input = sampleInput(1000, 40000);
    auto result = gzipped(input);
    ASSERT_TRUE(result.hasValue());
    const RoreDedData& compressed = result.value();
    // The 40000 noise bytes hardly shrink, which by itself keeps the output above 32768 bytes.
    ASSERT_GT(compressed.size(), 16384u * 2) << "the output should span several output steps";
    EXPECT_EQ(compressed[0], 0x1f);
    EXPECT_EQ(compressed[1], 0x8b);
    writeFile(directory / "body.gz", compressed);
    // This verifies the checksum and length in the trailer, which the first two bytes say nothing
    // about.
    EXPECT_TRUE(runCommand("/usr/bin/gzip -t " + (directory / "body.gz").string()));
    auto restored = runCommand("/usr/bin/gzip -dc " + (directory / "body.gz").string());
    ASSERT_TRUE(restored);
    EXPECT_EQ(RoreDedData(restored->begin(), restored->end()), input);
}

TEST(Gzip, AnInvalidLevelIsAStreamErrorNotACrash)
{
    // zlib takes levels from -1 to 9, so 42 is refused when the stream is set up and comes back as
    // Z_STREAM_ERROR, -2.
    auto result = gzipped(sampleInput(1, 0), CompressionLevel{42});
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error().kind, GzipError::Kind::stream);
    EXPECT_EQ(result.error().code, -2);
}

TEST(GzipError, KindFollowsTheZlibStatusAndTheMessageFallsBack)
{
    struct Case {
        int32_t code;
        GzipError::Kind kind;
    };
    // -7 lies just past the last status zlib defines, so it stands for every code without a kind
    // of its own.
    for (Case each : {Case{-2, GzipError::Kind::stream}, Case{-3, GzipError::Kind::data},
                      Case{-4, GzipError::Kind::memory}, Case{-5, GzipError::Kind::buffer},
                      Case{-6, GzipError::Kind::version}, Case{-7, GzipError::Kind::unknown}}) {
        GzipError error(each.code, "zlib says so");
        EXPECT_EQ(error.kind, each.kind) << each.code;
        EXPECT_EQ(error.code, each.code);
        EXPECT_EQ(error.localizedDescription(), "zlib says so");
    }
    EXPECT_EQ(GzipError(-3, nullptr).message, "Unknown gzip error");
    // The bytes 0xff and 0xfe never occur in UTF-8, so this message cannot be shown as text and
    // gets the same fallback as null.
    EXPECT_EQ(GzipError(-3, "\xff\xfe").message, "Unknown gzip error");
}

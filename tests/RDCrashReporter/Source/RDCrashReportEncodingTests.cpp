// Reports written by the field encoder, checked by protoc, an independent decoder, and read back by the reader.

#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include "Support/CrashTestSupport.h"
#include "Support/SampleReportWriter.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace {

// Skips the eight header bytes, since protoc knows the protobuf message but not the file header
// before it. The report must hold at least eight bytes, or the iterator range would run backwards.
std::string messageOf(const std::vector<std::uint8_t>& report) {
    return std::string(report.begin() + 8, report.end());
}

// The field numbers of `protoc --decode_raw` output in wire order, nested messages in braces: "9{1 2} 1{...}".
std::string fieldShape(const std::string& decodedRaw) {
    std::istringstream lines(decodedRaw);
    std::string line;
    std::string shape;
    // True at the start and straight after an opening brace, where the next field number gets no
    // space in front of it.
    bool startOfMessage = true;
    while (std::getline(lines, line)) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) {
            continue;
        }
        line = line.substr(start);
        // A closing brace clears the flag, so the next sibling is set off by a space, as between
        // "9{1 2}" and "1{".
        if (line == "}") {
            shape += "}";
            startOfMessage = false;
            continue;
        }
        if (!startOfMessage) {
            shape += " ";
        }
        // Cuts "1: 5" at the colon and "4 {" at the space, leaving the bare field number in both.
        const std::size_t end = line.find_first_of(":{ ");
        shape += line.substr(0, end);
        // A text or bytes value ends in a quote, so braces inside one are not taken for a nested
        // message.
        startOfMessage = line.back() == '{';
        if (startOfMessage) {
            shape += "{";
        }
    }
    return shape;
}

TEST(EncodedReport, HasTheFileHeader) {
    const std::vector<std::uint8_t> report = writeSampleReport();
    ASSERT_GT(report.size(), 8U);
    // The length is given explicitly: seven letters and the version byte make 8.
    EXPECT_EQ(std::string(report.begin(), report.begin() + 8), std::string("rdcrash\x01", 8));
}

TEST(EncodedReport, DecodesWithProtocToTheValuesWritten) {
    const ProcessOutput decoded =
        runProtocOnReportSchema({"--decode=rdcrash.CrashReport"}, messageOf(writeSampleReport()));
    EXPECT_EQ(decoded.exitCode, 0);
    // protoc can print a warning and still exit with 0, so its error output is checked as well.
    EXPECT_EQ(decoded.standardError, "");
    EXPECT_EQ(decoded.standardOutput, sampleReportDecodedText);
}

TEST(EncodedReport, KeepsTheWritersFieldOrder) {
    const ProcessOutput decoded = runProgram({PROTOC_EXECUTABLE, "--decode_raw"}, messageOf(writeSampleReport()));
    ASSERT_EQ(decoded.exitCode, 0) << decoded.standardError;
    // Text decoded with the schema comes out in field number order, so the test above cannot
    // notice a changed writing order; the raw decoding can. The first thread, for example, writes
    // its registers (4) before its frames (2).
    EXPECT_EQ(fieldShape(decoded.standardOutput),
              "9{1 2} 1{1 2 5 3 4} 8{1 2{1 2 3} 3 4} 2{1 2 3} 7{1 2 3 4 5 6 7} "
              "3{1 3 4{1 2} 4{1 2} 4{1 2} 2{3 6{1 2}} 2{3}} 3{1 3 2{3}} 4{2 1 3 4 5{1 2 3}} 4{2 1 3} 5{1 2 3{3}} "
              "6{1 2 3 4{1 2 2 2} 5} 10");
}

TEST(EncodedReport, ReadsBackWithTheReader) {
    const std::vector<std::uint8_t> bytes = writeSampleReport();
    const auto result = RDCrashReport::initWithData(bytes);
    ASSERT_TRUE(result.ok()) << *result.error().localizedDescription();
    const RDCrashReport& report = result.value();

    EXPECT_EQ(report.uuidRef()->string(), "00010203-0405-0607-0809-0A0B0C0D0E0F");
    EXPECT_EQ(report.systemInfo().operatingSystem(), RDCrashReportOperatingSystemLinux);
    EXPECT_EQ(report.systemInfo().operatingSystemVersion(), "6.1.0");
    // An absent build would not compare equal to "", so this also checks that an empty text was
    // written and stayed present.
    EXPECT_EQ(report.systemInfo().operatingSystemBuild(), "");
    EXPECT_EQ(report.systemInfo().timestamp()->secondsSince1970(), 1797059945);
    EXPECT_EQ(report.systemInfo().processorInfo()->type(), 0x1000007U);
    EXPECT_EQ(report.machineInfo()->modelName(), "Standard PC");
    EXPECT_EQ(report.machineInfo()->logicalProcessorCount(), 8U);
    EXPECT_EQ(report.applicationInfo().applicationMarketingVersion(), "");
    EXPECT_EQ(report.processInfo()->processID(), 4242U);
    EXPECT_EQ(report.processInfo()->processStartTime()->secondsSince1970(), 1797059900);
    EXPECT_TRUE(report.processInfo()->native());

    ASSERT_EQ(report.threads().size(), 2U);
    const RDCrashReportThreadInfo& crashed = report.threads()[0];
    EXPECT_TRUE(crashed.crashed());
    ASSERT_EQ(crashed.registers().size(), 3U);
    EXPECT_EQ(crashed.registers()[1].registerName(), "rsp");
    // Wider than 32 bits, so a narrowed register value would show.
    EXPECT_EQ(crashed.registers()[1].registerValue(), 0x7fffffffe000U);
    ASSERT_EQ(crashed.stackFrames().size(), 2U);
    EXPECT_EQ(crashed.stackFrames()[0].symbolInfo()->symbolName(), "main");
    // The symbol was written with fields 1 and 2 alone, and a missing end address reads as 0.
    EXPECT_EQ(crashed.stackFrames()[0].symbolInfo()->endAddress(), 0U);
    EXPECT_FALSE(crashed.stackFrames()[1].symbolInfo());

    ASSERT_EQ(report.images().size(), 2U);
    EXPECT_EQ(report.images()[0].imageUUID(), "deadbeef000000000000000000000042");
    EXPECT_FALSE(report.images()[1].hasImageUUID());
    EXPECT_FALSE(report.images()[1].codeType());

    EXPECT_EQ(report.exceptionInfo()->exceptionReason(), "");
    EXPECT_EQ(report.signalInfo().crashInfoMessage(), "assertion failed");
    // The second code needs 33 bits and the third all 64, so truncation or a signed reading would
    // change them.
    EXPECT_EQ(report.machExceptionInfo()->codes(),
              (std::vector<std::uint64_t>{1, 0x100000000, std::numeric_limits<std::uint64_t>::max()}));
    // Holds a zero byte and both braces, so custom data cut short at the zero would fail here.
    EXPECT_EQ(report.customData(), (std::vector<std::uint8_t>{0, 1, '{', '}'}));
}

} // namespace

/*
 * Checks the plain-text form of a crash report, the way a person reads it. Most inputs are built
 * as protobuf text, by replacing single messages of a ReportText or by reading a golden file; they
 * are decoded into an RDCrashReport and printed by the formatter, and the tests then look for
 * exact lines in the output. Two parameterised suites carry the tables of cases: golden files
 * compared whole, and header lines compared as a part of the output. Lines the formatter logs go
 * to stderr, so a test that expects one has to start capturing before it formats.
 */
#include "RDCrashReporter/Source/Formatter/RDCrashReportTextFormatter.h"

#include "Support/CrashTestSupport.h"
#include "Support/ReportText.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

// Decodes before it formats, so a message that a test replaces in the ReportText passes through
// the same reading code as a stored report. The messages a test leaves alone keep the values
// ReportText gives them.
std::string formatted(const ReportText& text) {
    return RDCrashReportTextFormatter::stringValueForCrashReport(decodedReportFromText(text.text()),
                                                                 RDCrashReportTextFormatStandard);
}

// The parameter is the file name without its ending, shared by the input and the expected text.
class GoldenText : public testing::TestWithParam<std::string> {};

// Each golden/NAME.txtpb report prints exactly as golden/NAME.txt. A differing text is left in the test
// artifacts directory for comparison.
TEST_P(GoldenText, ReportPrintsAsItsGoldenText) {
    const auto golden = crashTestDataDirectory() / "golden";
    const RDCrashReport report = decodedReportFromText(readTextFile(golden / (GetParam() + ".txtpb")));
    const std::string text =
        RDCrashReportTextFormatter::stringValueForCrashReport(report, RDCrashReportTextFormatStandard);
    const std::string expected = readTextFile(golden / (GetParam() + ".txt"));
    // Written on a mismatch only, and in binary mode, so that the file holds the very bytes that
    // were compared. A whole report is hard to compare from the assertion's message alone.
    if (text != expected) {
        std::ofstream(testArtifactsDirectory() / (GetParam() + ".txt"), std::ios::binary) << text;
    }
    EXPECT_EQ(text, expected);
}

// A new name here needs both of its files in the golden folder, since the test reads the two by
// the same name.
INSTANTIATE_TEST_SUITE_P(Reports, GoldenText,
                         testing::Values("no-crashed-thread", "registers-in-rows", "duplicate-image-bases",
                                         "pc-outside-images"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter's name, so "no-crashed-thread" is listed as
                             // "no_crashed_thread".
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(TextFormatter, FrameOutsideEveryImageIsLoggedOnce) {
    const RDCrashReport report =
        decodedReportFromText(readTextFile(crashTestDataDirectory() / "golden/pc-outside-images.txtpb"));
    // Capturing starts after the file is read and before the formatting, so the captured text is
    // what the formatter itself logs.
    testing::internal::CaptureStderr();
    const std::string text =
        RDCrashReportTextFormatter::stringValueForCrashReport(report, RDCrashReportTextFormatStandard);
    // The frame is still printed, as number 0 with question marks in place of the image's name,
    // rather than being dropped from the stack.
    EXPECT_NE(text.find("0   ???"), std::string::npos);
    // Compared whole, not searched: a second log line for the same frame would make the texts
    // differ.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RDCrashReporter] Cannot find image for 0xdeadbeef\n");
}

TEST(TextFormatter, EmptyMarketingVersionPrintsTheVersionAlone) {
    ReportText text;
    // The marketing version is present but empty, which is not the same input as a field left out.
    text.applicationInfo = R"(application_info { identifier: "a" version: "57" marketing_version: "" })";
    const std::string output = formatted(text);
    // The newline straight after 57 is what matters: an empty pair of parentheses or a trailing
    // space would break the match.
    EXPECT_NE(output.find("\nVersion:         57\n"), std::string::npos) << output;
}

TEST(TextFormatter, ImageAddressesAreZeroXPrefixedEvenAtZero) {
    ReportText text;
    // A size of zero is the edge case for the end address: base plus size less one would wrap
    // round to the highest 64-bit address, while the expected end is 0x0.
    text.images = R"(binary_images { base_address: 0 size: 0 name: "/zero" })";
    // No image decides the code type here, so the system's 64-bit processor gives the 18-character columns.
    const std::string output = formatted(text);
    // Each address stands right-aligned in its 18 characters, so "0x0" has 15 spaces before it.
    // The backslashes keep the question marks before ">" from being read as a trigraph.
    EXPECT_NE(output.find("\n               0x0 -                0x0  zero ?\?\?  <?\?\?> /zero\n"), std::string::npos)
        << output;
}

TEST(TextFormatter, FormatsReportsIntoTheChosenEncoding) {
    ReportText text;
    // The doubled backslash leaves \xff for the protobuf text parser to turn into one byte, which
    // is not valid UTF-8 anywhere.
    text.applicationInfo = "application_info { identifier: \"org.vemblark.Größe\\xff\" version: \"1\" }";
    const RDCrashReport report = decodedReportFromText(text.text());

    const auto utf8 = RDCrashReportTextFormatter(RDCrashReportTextFormatStandard, RDCrashStringEncodingUTF8)
                          .formatReport(report);
    const std::string utf8Text(utf8.begin(), utf8.end());
    // The stray byte comes out as U+FFFD, whose UTF-8 form is ef bf bd, while the valid two-byte
    // letters before it are kept.
    EXPECT_NE(utf8Text.find("Identifier:      org.vemblark.Größe\xef\xbf\xbd\n"), std::string::npos);

    const auto ascii = RDCrashReportTextFormatter(RDCrashReportTextFormatStandard, RDCrashStringEncodingASCII)
                           .formatReport(report);
    const std::string asciiText(ascii.begin(), ascii.end());
    // One question mark stands for each character, not for each byte: the two letters of two bytes
    // each give two, and the stray byte gives the third.
    EXPECT_NE(asciiText.find("Identifier:      org.vemblark.Gr??e?\n"), std::string::npos);
}

TEST(TextFormatter, BinaryImageSortOrdersByBaseAddress) {
    const RDCrashReportBinaryImageInfo low(std::nullopt, 0x1000, 1, "/low", std::nullopt);
    const RDCrashReportBinaryImageInfo high(std::nullopt, 0x2000, 1, "/high", std::nullopt);
    EXPECT_TRUE(RDCrashReportTextFormatter::binaryImageSort(low, high));
    EXPECT_FALSE(RDCrashReportTextFormatter::binaryImageSort(high, low));
    // An image must not sort before itself: std::sort needs a strict ordering, and a comparison by
    // "less or equal" would break that.
    EXPECT_FALSE(RDCrashReportTextFormatter::binaryImageSort(low, low));
}

} // namespace

namespace {

// One report header to print. The two info texts replace the whole message in the report, so an
// empty machineInfo leaves the message out; expectedLines has to appear in the output as it
// stands, line end included.
struct HeaderCase {
    std::string name;
    std::string systemInfo;
    std::string machineInfo;
    std::string expectedLines;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by it, instead of
// dumping the bytes of the struct.
void PrintTo(const HeaderCase& headerCase, std::ostream* stream) { *stream << headerCase.name; }

class CodeTypeAndSystemLines : public testing::TestWithParam<HeaderCase> {};

// Images without a processor leave the code type to the system's processor.
TEST_P(CodeTypeAndSystemLines, FollowTheReportsProcessorAndSystem) {
    ReportText text;
    text.images = R"(binary_images { base_address: 4194304 size: 8192 name: "/usr/bin/vemblark" })";
    text.systemInfo = GetParam().systemInfo;
    text.machineInfo = GetParam().machineInfo;
    // The log is captured and dropped: a report of an unknown system makes the formatter log about
    // its symbols, which another test checks.
    testing::internal::CaptureStderr();
    const std::string output = formatted(text);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find(GetParam().expectedLines), std::string::npos) << output;
}

// The code type falls back in steps. A Mach processor of an unlisted type prints its number, as in
// "Unknown (99)"; one without an encoding prints no number, since 7 means nothing without it; with
// no machine info the system's architecture decides. A missing build prints as question marks in
// the parentheses.
INSTANTIATE_TEST_SUITE_P(
    Reports, CodeTypeAndSystemLines,
    testing::Values(
        HeaderCase{"unlisted Mach processor", R"(system_info { os_version: "1" architecture: X86_64 timestamp: 1 })",
                   "machine_info { processor { encoding: TYPE_ENCODING_MACH type: 99 subtype: 0 } "
                   "processor_count: 1 logical_processor_count: 1 }",
                   "Code Type:       Unknown (99)\n"},
        HeaderCase{"processor of unknown encoding",
                   R"(system_info { os_version: "1" architecture: X86_64 timestamp: 1 })",
                   "machine_info { processor { type: 7 subtype: 3 } processor_count: 1 logical_processor_count: 1 }",
                   "Code Type:       Unknown\n"},
        HeaderCase{"architecture without machine info",
                   R"(system_info { operating_system: IPHONE_OS os_version: "1" architecture: ARMV7 timestamp: 1 })",
                   "", "Code Type:       ARM\n"},
        HeaderCase{"unknown system", R"(system_info { operating_system: OS_UNKNOWN os_version: "2" os_build: "b"
                                                      architecture: X86_64 timestamp: 1 })",
                   "", "OS Version:      Unknown (3) 2 (b)\n"},
        HeaderCase{"simulator", R"(system_info { operating_system: IPHONE_SIMULATOR os_version: "3"
                                                 architecture: X86_64 timestamp: 1 })",
                   "", "OS Version:      Mac OS X 3 (?\?\?)\n"},
        HeaderCase{"television system", R"(system_info { operating_system: APPLE_TVOS os_version: "4"
                                                         architecture: X86_64 timestamp: 1 })",
                   "", "OS Version:      Apple tvOS 4 (?\?\?)\n"}),
    [](const testing::TestParamInfo<HeaderCase>& info) {
        // Spaces are not allowed in a GoogleTest name, so "unknown system" is listed as
        // "unknown_system".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(TextFormatter, SymbolOfAnUnknownSystemKeepsItsNameAndIsLogged) {
    ReportText text;
    text.systemInfo =
        R"(system_info { operating_system: OS_UNKNOWN os_version: "1" architecture: X86_64 timestamp: 1 })";
    testing::internal::CaptureStderr();
    const std::string output = formatted(text);
    const std::string log = testing::internal::GetCapturedStderr();
    // The name is printed as the report holds it, with its offset: without known rules no prefix
    // is taken off.
    EXPECT_NE(output.find(" crashNow + 16\n"), std::string::npos) << output;
    EXPECT_NE(log.find("[RDCrashReporter] Symbol \"crashNow\" prefix rules are unknown for this OS!\n"),
              std::string::npos)
        << log;
}

TEST(TextFormatter, RegisterR12OfAThirtyTwoBitArmProcessorPrintsAsIp) {
    ReportText text;
    // The processor is given both here and in the image below, as type 12 and subtype 9, which the
    // output names ARM and armv7.
    text.machineInfo = "machine_info { processor { encoding: TYPE_ENCODING_MACH type: 12 subtype: 9 } "
                       "processor_count: 1 logical_processor_count: 1 }";
    // The frame's pc is 4198416, which is 4112 bytes past the image's base of 4194304 and so
    // within its 8192 bytes.
    text.threads = R"(threads { thread_number: 0 crashed: true registers { name: "r12" value: 1 }
                                registers { name: "sp" value: 2 } frames { pc: 4198416 } })";
    text.images = R"(binary_images { base_address: 4194304 size: 8192 name: "/usr/bin/vemblark"
                                     code_type { encoding: TYPE_ENCODING_MACH type: 12 subtype: 9 } })";
    const std::string output = formatted(text);
    // The values have eight hexadecimal digits, the width of a 32-bit register, and "r12" from the
    // report is printed as "ip".
    EXPECT_NE(output.find("Thread 0 crashed with ARM Thread State:\n    ip: 0x00000001     sp: 0x00000002 \n\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("+vemblark armv7  <?\?\?>"), std::string::npos) << output;
}

} // namespace

#include "RDCrashReporter/Source/Formatter/RDCrashReportTextFormatter.h"

#include "Support/CrashTestSupport.h"
#include "Support/ReportText.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

RDCrashReport decodedReport(const std::string& text) {
    auto result = RDCrashReport::initWithData(reportFromText(text));
    if (!result.ok()) {
        ADD_FAILURE() << result.error().localizedDescription().value_or("no description");
        std::abort();
    }
    return std::move(result).value();
}

class GoldenText : public testing::TestWithParam<std::string> {};

// Each golden/NAME.txtpb report prints exactly as golden/NAME.txt. A differing text is left in the test
// artifacts directory for comparison.
TEST_P(GoldenText, ReportPrintsAsItsGoldenText) {
    const auto golden = crashTestDataDirectory() / "golden";
    const RDCrashReport report = decodedReport(readTextFile(golden / (GetParam() + ".txtpb")));
    const std::string text =
        RDCrashReportTextFormatter::stringValueForCrashReport(report, RDCrashReportTextFormatStandard);
    const std::string expected = readTextFile(golden / (GetParam() + ".txt"));
    if (text != expected) {
        std::ofstream(testArtifactsDirectory() / (GetParam() + ".txt"), std::ios::binary) << text;
    }
    EXPECT_EQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(Reports, GoldenText,
                         testing::Values("no-crashed-thread", "registers-in-rows", "duplicate-image-bases",
                                         "pc-outside-images"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(TextFormatter, FrameOutsideEveryImageIsLoggedOnce) {
    const RDCrashReport report = decodedReport(readTextFile(crashTestDataDirectory() / "golden/pc-outside-images.txtpb"));
    testing::internal::CaptureStderr();
    const std::string text =
        RDCrashReportTextFormatter::stringValueForCrashReport(report, RDCrashReportTextFormatStandard);
    EXPECT_NE(text.find("0   ???"), std::string::npos);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RDCrashReporter] Cannot find image for 0xdeadbeef\n");
}

TEST(TextFormatter, ImageAddressesAreZeroXPrefixedEvenAtZero) {
    ReportText text;
    text.images = R"(binary_images { base_address: 0 size: 0 name: "/zero" })";
    const RDCrashReport report = decodedReport(text.text());
    const std::string formatted =
        RDCrashReportTextFormatter::stringValueForCrashReport(report, RDCrashReportTextFormatStandard);
    // No image decides the code type here, so the system's 64-bit processor gives the 18-character columns.
    EXPECT_NE(formatted.find("\n               0x0 -                0x0  zero ?\?\?  <?\?\?> /zero\n"), std::string::npos)
        << formatted;
}

TEST(TextFormatter, FormatsReportsIntoTheChosenEncoding) {
    ReportText text;
    text.applicationInfo = "application_info { identifier: \"org.vemblark.Größe\\xff\" version: \"1\" }";
    const RDCrashReport report = decodedReport(text.text());

    const auto utf8 = RDCrashReportTextFormatter(RDCrashReportTextFormatStandard, RDCrashStringEncodingUTF8)
                          .formatReport(report);
    const std::string utf8Text(utf8.begin(), utf8.end());
    EXPECT_NE(utf8Text.find("Identifier:      org.vemblark.Größe\xef\xbf\xbd\n"), std::string::npos);

    const auto ascii = RDCrashReportTextFormatter(RDCrashReportTextFormatStandard, RDCrashStringEncodingASCII)
                           .formatReport(report);
    const std::string asciiText(ascii.begin(), ascii.end());
    EXPECT_NE(asciiText.find("Identifier:      org.vemblark.Gr??e?\n"), std::string::npos);
}

TEST(TextFormatter, BinaryImageSortOrdersByBaseAddress) {
    const RDCrashReportBinaryImageInfo low(std::nullopt, 0x1000, 1, "/low", std::nullopt);
    const RDCrashReportBinaryImageInfo high(std::nullopt, 0x2000, 1, "/high", std::nullopt);
    EXPECT_TRUE(RDCrashReportTextFormatter::binaryImageSort(low, high));
    EXPECT_FALSE(RDCrashReportTextFormatter::binaryImageSort(high, low));
    EXPECT_FALSE(RDCrashReportTextFormatter::binaryImageSort(low, low));
}

} // namespace

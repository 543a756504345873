/*
 * Pins the text conversions behind the manual size field and the quality label with tables of
 * inputs and results. Parsing takes an optional sign and ASCII digits and gives no value for
 * anything else or for a number beyond 64 bits; formatting goes the other way without grouping.
 * The percent text cuts off the fraction and has an answer for non-finite and huge input as well.
 */
#include "Features/MainWindow/Presets/ManualSizeText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <limits>

namespace {

struct ParseCase {
    const char* text;
    std::optional<int64_t> expected;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ParseCase;
// failures then show the text and not raw bytes.
void PrintTo(const ParseCase& test, std::ostream* out)
{
    *out << '"' << test.text << '"';
}

class ManualSizeParse : public testing::TestWithParam<ParseCase> {};

TEST_P(ManualSizeParse, acceptsOnlyASignedWholeNumberInTheSixtyFourBitRange)
{
    EXPECT_EQ(parseManualKilobytes(QString::fromUtf8(GetParam().text)), GetParam().expected) << GetParam().text;
}

// The long numbers are the last that fit in 64 bits at each end and the first that do not.
INSTANTIATE_TEST_SUITE_P(Table, ManualSizeParse, testing::Values(
    ParseCase{"7", 7}, ParseCase{"75", 75}, ParseCase{"750", 750},
    ParseCase{"0", 0}, ParseCase{"-5", -5}, ParseCase{"+300", 300}, ParseCase{"007", 7},
    ParseCase{"9223372036854775807", std::numeric_limits<int64_t>::max()},
    ParseCase{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
    ParseCase{"9223372036854775808", std::nullopt},
    ParseCase{"-9223372036854775809", std::nullopt},
    ParseCase{"99999999999999999999", std::nullopt},
    ParseCase{"", std::nullopt}, ParseCase{"+", std::nullopt}, ParseCase{"-", std::nullopt},
    ParseCase{" 300", std::nullopt}, ParseCase{"300 ", std::nullopt}, ParseCase{"3 00", std::nullopt},
    ParseCase{"12a", std::nullopt}, ParseCase{"1,000", std::nullopt}, ParseCase{"1.5", std::nullopt},
    ParseCase{"+-3", std::nullopt}, ParseCase{"--3", std::nullopt}, ParseCase{"3-", std::nullopt},
    // Digits of other scripts (Arabic-Indic, full-width) are not ASCII digits.
    ParseCase{"\u0663", std::nullopt}, ParseCase{"\uff13", std::nullopt}));

TEST(ManualSizeText, isPlainDecimalWithASignOnlyForNegatives)
{
    EXPECT_EQ(manualKilobytesText(500), "500");
    EXPECT_EQ(manualKilobytesText(-20), "-20");
    EXPECT_EQ(manualKilobytesText(1234567), "1234567");
    EXPECT_EQ(manualKilobytesText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

struct PercentCase {
    double quality;
    const char* expected;
};

void PrintTo(const PercentCase& test, std::ostream* out)
{
    *out << test.quality;
}

class QualityPercent : public testing::TestWithParam<PercentCase> {};

TEST_P(QualityPercent, truncatesTheHundredfoldAndNeverFails)
{
    EXPECT_EQ(qualityPercentText(GetParam().quality), QString::fromUtf8(GetParam().expected)) << GetParam().quality;
}

// The product is cut toward zero, not rounded: 0.57 times 100 is just under 57 in binary and shows
// 56%, and -1.9 shows -1%. NaN gives 0, and values too large stop at the 64-bit limits.
INSTANTIATE_TEST_SUITE_P(Table, QualityPercent, testing::Values(
    PercentCase{0.8, "80%"}, PercentCase{0.85, "85%"}, PercentCase{1.0, "100%"}, PercentCase{0.57, "56%"},
    PercentCase{0.1, "10%"}, PercentCase{0.0, "0%"}, PercentCase{-0.019, "-1%"}, PercentCase{1.5, "150%"},
    PercentCase{std::nan(""), "0%"},
    PercentCase{std::numeric_limits<double>::infinity(), "9223372036854775807%"},
    PercentCase{-std::numeric_limits<double>::infinity(), "-9223372036854775808%"},
    PercentCase{1e300, "9223372036854775807%"}, PercentCase{-1e300, "-9223372036854775808%"}));

TEST(QualityPercent, everySliderPositionShowsItsFivePercentStep)
{
    // Position 2 is 0.10 and position 20 is 1.00. The cut-off above must not cost any of these
    // steps a percent.
    for (int position = 2; position <= 20; ++position)
        EXPECT_EQ(qualityPercentText(position / 20.0), QString::number(position * 5) + "%");
}

} // namespace

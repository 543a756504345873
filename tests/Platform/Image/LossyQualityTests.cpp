/*
 * Runs lossyQualityPercent over a table that pairs an optional quality with the whole percent it
 * must give. Every row becomes its own parameterised test, and PrintTo gives gtest a readable form
 * of the row when one fails. Beside ordinary fractions the rows hold values outside 0 to 1,
 * non-finite floats and a missing quality.
 */
#include "Platform/Image/LossyQuality.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct QualityCase {
    std::optional<float> quality;
    int expectedPercent;
};

void PrintTo(const QualityCase& qualityCase, std::ostream* out)
{
    if (qualityCase.quality) {
        *out << *qualityCase.quality << " -> " << qualityCase.expectedPercent;
    } else {
        *out << "none -> " << qualityCase.expectedPercent;
    }
}

class LossyQualityPercent : public testing::TestWithParam<QualityCase> {};

TEST_P(LossyQualityPercent, RoundsToTheNearestPercentAndClampsToOneThroughHundred)
{
    // A missing quality is printed as -999, a number that no row uses as input.
    EXPECT_EQ(lossyQualityPercent(GetParam().quality), GetParam().expectedPercent)
        << "quality " << GetParam().quality.value_or(-999.0f);
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// 0.016f is 1.6 percent and rounds to 2, while 0.004f would round to 0 and is raised to 1. A NaN
// of either sign must land on 1, and only a missing quality gives 75.
INSTANTIATE_TEST_SUITE_P(Table, LossyQualityPercent,
                         testing::Values(QualityCase{0.95f, 95}, // 0.95f is 0.949999988: rounding, not truncation
                                         QualityCase{0.5f, 50}, QualityCase{0.555f, 56}, QualityCase{0.944f, 94},
                                         QualityCase{0.9926f, 99}, QualityCase{0.995f, 100},
                                         QualityCase{0.0574f, 6}, QualityCase{1.0f, 100},
                                         QualityCase{0.0f, 1}, QualityCase{0.004f, 1}, QualityCase{0.016f, 2},
                                         QualityCase{-0.0f, 1}, QualityCase{-0.5f, 1}, QualityCase{1.5f, 100},
                                         QualityCase{nan, 1}, QualityCase{-nan, 1}, QualityCase{infinity, 100},
                                         QualityCase{-infinity, 1},
                                         QualityCase{std::numeric_limits<float>::denorm_min(), 1},
                                         QualityCase{std::numeric_limits<float>::max(), 100},
                                         QualityCase{std::nullopt, 75}));

} // namespace

// Damaged reports must never crash the reader or the formatter: a bounded, repeatable run of mutations over a
// valid report, each of which gives either a report or an invalid-report error.

#include "RDCrashReporter/Source/Formatter/RDCrashReportTextFormatter.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"

#include "Support/CrashTestSupport.h"
#include "Support/ReportText.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int mutationCount = 4000;

// Changes the message part (after the header) in one of a few ways that damage framing, lengths and values.
void mutate(Bytes& bytes, std::mt19937& random) {
    const auto pick = [&random](std::size_t limit) {
        return std::uniform_int_distribution<std::size_t>(0, limit - 1)(random);
    };
    const std::size_t position = 8 + pick(bytes.size() - 8);
    switch (pick(6)) {
    case 0:
        bytes[position] ^= static_cast<std::uint8_t>(1U << pick(8));
        break;
    case 1:
        bytes[position] = static_cast<std::uint8_t>(pick(256));
        break;
    case 2:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(position), static_cast<std::uint8_t>(pick(256)));
        break;
    case 3:
        if (bytes.size() > 9) {
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(position));
        }
        break;
    case 4:
        bytes.resize(position);
        break;
    default: {
        // Repeats a span, as a duplicated or misplaced field would.
        const std::size_t length = 1 + pick(std::min<std::size_t>(16, bytes.size() - position));
        const Bytes span(bytes.begin() + static_cast<std::ptrdiff_t>(position),
                         bytes.begin() + static_cast<std::ptrdiff_t>(position + length));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(8 + pick(bytes.size() - 8)), span.begin(),
                     span.end());
        break;
    }
    }
    if (bytes.size() < 9) {
        bytes.resize(9, 0);
    }
}

TEST(ReportMutation, DamagedReportsGiveAReportOrAnInvalidReportError) {
    const Bytes original = reportFromText(ReportText().text());
    ASSERT_TRUE(RDCrashReport::initWithData(original).ok());

    std::mt19937 random(20261212);
    int decoded = 0;
    int rejected = 0;
    for (int iteration = 0; iteration < mutationCount; ++iteration) {
        Bytes bytes = original;
        const int mutations = 1 + static_cast<int>(random() % 4);
        for (int step = 0; step < mutations; ++step) {
            mutate(bytes, random);
        }
        const auto result = RDCrashReport::initWithData(bytes);
        if (result.ok()) {
            ++decoded;
            // Printing touches every value; it must cope with whatever the damage left.
            const std::string text = RDCrashReportTextFormatter::stringValueForCrashReport(
                result.value(), RDCrashReportTextFormatStandard);
            EXPECT_NE(text.find("Binary Images:\n"), std::string::npos);
        } else {
            ++rejected;
            ASSERT_EQ(result.error().domain(), RDCrashReporterErrorDomain) << "iteration " << iteration;
            ASSERT_EQ(result.error().code(), RDCrashReporterErrorCrashReportInvalid) << "iteration " << iteration;
        }
    }
    // Both outcomes must occur, or the mutations are not exercising the reader.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(rejected, 100);
}

} // namespace

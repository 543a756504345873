/*
 * Checks how dates are written and read in three forms: ISO 8601 for the API, the HTTP date, and
 * plain counts of milliseconds or nanoseconds. Where possible the expected text comes from GNU
 * date, run as a separate program, so the formatting is not compared with itself. parseRetryAfter
 * builds on the HTTP form and takes the current time as an argument, which keeps its results
 * fixed.
 */
#include "RoreDed/Support/Command.h"
#include "RoreDed/Utils/RoreDedDates.h"
#include "RoreDed/Support/ValueBuilders.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;

TEST(RoreDedDates, WritesMillisecondTimestampsAsGNUDateDoes)
{
    // Instants in milliseconds since 1970: the epoch, ordinary days, a leap day, before 1970, far ahead.
    for (int64_t milliseconds : {int64_t(0), int64_t(1704164645678), int64_t(951782400500), int64_t(-1),
                                 int64_t(-86400001), int64_t(4102444800999), int64_t(7258118399999)}) {
        char padded[64];
        // The sign is written separately because -1 / 1000 is 0 and would lose it: -1 becomes
        // "-0.001" and -86400001 becomes "-86400.001".
        std::snprintf(padded, sizeof padded, "%s%lld.%03lld", milliseconds < 0 ? "-" : "",
                      static_cast<long long>(std::llabs(milliseconds) / 1000),
                      static_cast<long long>(std::llabs(milliseconds) % 1000));
        auto expected = runCommand("/bin/date -u -d @" + std::string(padded) + " +%Y-%m-%dT%H:%M:%S.%3NZ");
        ASSERT_TRUE(expected) << padded;
        EXPECT_EQ(toISO8601String(atMilliseconds(milliseconds)), trimmedLine(*expected)) << padded;
    }
}

TEST(RoreDedDates, ReadsTheMillisecondFormAndTheFormWithoutFractions)
{
    EXPECT_EQ(apiDateFormatter.date("2024-01-02T03:04:05.678Z"), atMilliseconds(1704164645678));
    EXPECT_EQ(apiDateFormatter.date("2024-01-02T03:04:05Z"), atMilliseconds(1704164645000));
    EXPECT_EQ(toISO8601Date("1969-12-31T23:59:59.999Z"), atMilliseconds(-1));
    // A fraction has exactly three digits or is absent, and the closing Z is required. 2023 has no
    // 29 February, and hour 24 is not accepted as midnight.
    for (const char* text : {"2024-01-02 03:04:05", "2024-01-02T03:04:05", "2023-02-29T00:00:00Z",
                             "2024-13-01T00:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02T03:04:05.67Z",
                             "2024-01-02T03:04:05.678Zjunk", ""})
        EXPECT_FALSE(apiDateFormatter.date(text)) << text;
}

TEST(RoreDedDates, WritesDatesWithoutFractionsForProperties)
{
    // The fraction is cut and not rounded: 5.678 seconds give 05, not 06.
    EXPECT_EQ(toISO8601SecondsString(atMilliseconds(1704164645678)), "2024-01-02T03:04:05Z");
}

TEST(RoreDedDates, ReadsAndWritesTheHTTPDateOfRFC9110)
{
    auto date = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(date);
    EXPECT_EQ(*date, RoreDedDate(784111777s));
    EXPECT_EQ(httpDateString(*date), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHTTPDate("Fri, 31 Dec 1999 23:59:59 GMT"), RoreDedDate(946684799s));
    // Only the fixed form is read; the obsolete forms of RFC 9110, impossible dates and dates beyond what the
    // clock's type can hold are not.
    for (const char* text : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                             "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 PST",
                             "Fri, 31 Dec 9999 23:59:59 GMT"})
        EXPECT_FALSE(parseHTTPDate(text)) << text;
}

TEST(RoreDedDates, WritesHTTPDatesAsGNUDateDoes)
{
    for (int64_t seconds : {int64_t(0), int64_t(784111777), int64_t(1709210096), int64_t(4102444799)}) {
        // LC_ALL=C keeps the day and month names in English, as HTTP requires, whatever the locale
        // of the machine.
        auto expected = runCommand("LC_ALL=C /bin/date -u -d @" + std::to_string(seconds) + " '+%a, %d %b %Y %H:%M:%S GMT'");
        ASSERT_TRUE(expected);
        EXPECT_EQ(httpDateString(RoreDedDate(std::chrono::seconds(seconds))), trimmedLine(*expected));
    }
}

// A header text and the seconds it should give, or nothing when it must be refused.
struct RetryAfterCase {
    const char* text;
    std::optional<double> seconds;
};

class RetryAfter : public testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfter, ReadsOnlySaneValues)
{
    // "now" is 30 seconds before RFC 9110's example date.
    const RoreDedDate now = RoreDedDate(946684799s) - 30s;
    std::optional<double> seconds = parseRetryAfter(GetParam().text, now);
    // Stops on a mismatch, so the comparison below never dereferences an empty optional.
    ASSERT_EQ(seconds.has_value(), GetParam().seconds.has_value()) << GetParam().text;
    if (seconds) {
        EXPECT_DOUBLE_EQ(*seconds, *GetParam().seconds) << GetParam().text;
    }
}

// Numbers are decimal with at most one sign, so "+5" is read but "++5", "0x10" and "inf" are not.
// "-0" counts as zero while "-5" is refused. "99999999" is cut to the maximum, whereas "1e999"
// does not fit a double and is refused. A date gives its distance from now, here 30, or 0 once it
// has passed. Cases are named by index, as their texts are not valid test names.
INSTANTIATE_TEST_SUITE_P(
    RoreDedDates, RetryAfter,
    testing::Values(RetryAfterCase{"120", 120.0}, RetryAfterCase{"0", 0.0}, RetryAfterCase{"1.5", 1.5},
                    RetryAfterCase{"-5", std::nullopt}, RetryAfterCase{" 5", std::nullopt},
                    RetryAfterCase{"5 ", std::nullopt}, RetryAfterCase{"", std::nullopt},
                    RetryAfterCase{"soon", std::nullopt}, RetryAfterCase{"inf", std::nullopt},
                    RetryAfterCase{"nan", std::nullopt}, RetryAfterCase{"1e999", std::nullopt},
                    RetryAfterCase{"0x10", std::nullopt}, RetryAfterCase{"99999999", maximumRetryAfterSeconds},
                    RetryAfterCase{"+5", 5.0}, RetryAfterCase{"-0", 0.0}, RetryAfterCase{"5.", 5.0},
                    RetryAfterCase{".5", 0.5}, RetryAfterCase{"1e2", 100.0}, RetryAfterCase{"+-5", std::nullopt},
                    RetryAfterCase{"++5", std::nullopt}, RetryAfterCase{"+", std::nullopt},
                    RetryAfterCase{"+inf", std::nullopt}, RetryAfterCase{"-0x1", std::nullopt},
                    RetryAfterCase{"Fri, 31 Dec 1999 23:59:59 GMT", 30.0},
                    RetryAfterCase{"Sun, 06 Nov 1994 08:49:37 GMT", 0.0},
                    RetryAfterCase{"Fri, 31 Dec 2100 23:59:59 GMT", maximumRetryAfterSeconds},
                    RetryAfterCase{"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt}),
    [](const testing::TestParamInfo<RetryAfterCase>& info) { return "case" + std::to_string(info.index); });

TEST(RoreDedDates, RetryAfterDatesFarFromTheClockAreCappedWithoutOverflow)
{
    // From the earliest to the latest date is about 584 years, while a signed 64-bit count of
    // nanoseconds reaches 292. Subtracting the two dates directly would overflow, so the order of
    // the dates has to settle the answer.
    EXPECT_EQ(parseRetryAfter("Fri, 31 Dec 2100 23:59:59 GMT", RoreDedDate::min()), maximumRetryAfterSeconds);
    EXPECT_EQ(parseRetryAfter("Sat, 01 Jan 1678 00:00:00 GMT", RoreDedDate::max()), 0.0);
}

TEST(RoreDedDates, NanosecondTimesAreDecimalNanosecondsSince1970)
{
    roreded::ManualClock clock(RoreDedDate(std::chrono::nanoseconds(1704164645678901234)));
    EXPECT_EQ(nanosNow(clock), "1704164645678901234");
    clock.set(RoreDedDate(-1s));
    // Times before 1970 are clamped to zero, so the text never carries a minus sign.
    EXPECT_EQ(nanosNow(clock), "0");
}

TEST(RoreDedDates, NanosecondTimesOfTheSystemClockAgreeWithGNUDate)
{
    auto before = runCommand("/bin/date +%s%N");
    std::string now = nanosNow();
    auto after = runCommand("/bin/date +%s%N");
    ASSERT_TRUE(before && after);
    // The reading must lie between two taken by date, with equality allowed. This holds as long as
    // the system clock is not set back in the meantime.
    EXPECT_LE(std::stoull(trimmedLine(*before)), std::stoull(now));
    EXPECT_LE(std::stoull(now), std::stoull(trimmedLine(*after)));
}

TEST(RoreDedDates, MillisecondsOfADateAreItsSecondsAsADoubleTimesAThousandTruncatedTowardZero)
{
    struct Case {
        int64_t nanoseconds;
        int64_t milliseconds;
    };
    // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so 1700000000.999999999 seconds
    // rounds up to 1700000001.0 and gives 1700000001000. Integer division of the nanoseconds would
    // give 1700000000999 instead.
    for (const Case& each : std::vector<Case>{
             {0, 0},
             {1'500'000, 1},
             {-1'500'000, -1}, // toward zero, not down
             {-1, 0},
             {1'738'315'800'123'000'000, 1'738'315'800'123},
             // The seconds as a double are 1700000001.0 exactly: the double's rounding is the answer's.
             {1'700'000'000'999'999'999, 1'700'000'001'000},
         })
        EXPECT_EQ(dateToMillis(RoreDedDate(std::chrono::nanoseconds(each.nanoseconds))), each.milliseconds)
            << each.nanoseconds;
}

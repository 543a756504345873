/*
 * Turns a count of seconds into UTC calendar text with integer arithmetic alone. `description`
 * splits the count into days and a second of the day, and `civilFromDays` turns the days into a
 * date.
 */
#include "RDCrashReporter/Source/Foundation/RDCrashDate.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras; exact for the whole 64-bit range of
// seconds, where the C library's calendar routines give up on years that do not fit an int.
CivilDate civilFromDays(std::int64_t days) {
    // Moves day zero to 0000-03-01, so that a leap day falls at the end of the counted year.
    days += 719468;
    // Division truncates toward zero, so negative days are lowered first: day -1 belongs to era
    // -1, not era 0.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // Counted years start in March, so January and February belong to the next calendar year.
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

} // namespace

RDCrashDate RDCrashDate::fromUnsignedSeconds(std::uint64_t secondsSince1970) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return RDCrashDate(static_cast<std::int64_t>(secondsSince1970 > largest ? largest : secondsSince1970));
}

std::string RDCrashDate::description() const {
    std::int64_t days = m_secondsSince1970 / 86400;
    std::int64_t secondOfDay = m_secondsSince1970 % 86400;
    // One second before 1970 leaves remainder -1, which becomes 86399 on day -1: 1969-12-31
    // 23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days -= 1;
    }
    const CivilDate date = civilFromDays(days);
    char text[64];
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02u %02d:%02d:%02d +0000", date.year, date.month, date.day,
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    return text;
}

/*
 * Writes and reads dates as ISO 8601 and HTTP texts, and turns "Retry-After" values into a wait.
 * Writing goes through civilTime(), which splits an instant into a UTC day and a time of day.
 * Reading uses small readers that share a position: each checks what stands there and moves past
 * it, and the first failure ends the parse. They check the form alone; makeDate() then checks the
 * ranges and builds the instant, for both kinds of text.
 */
#include "RoreDed/Utils/RoreDedDates.h"

#include "RoreDed/Utils/RoreDedText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Fixed English names, because the HTTP form must not change with the process's locale.
constexpr std::array<const char*, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, as std::chrono::weekday counts.
constexpr std::array<const char*, 7> dayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct CivilTime {
    std::chrono::year_month_day day;
    std::chrono::hh_mm_ss<std::chrono::milliseconds> time;
};

CivilTime civilTime(RoreDedDate date)
{
    // Rounded down, not toward zero, so that the time of day is never negative before 1970: one
    // millisecond before the epoch becomes 1969-12-31 at 23:59:59.999, not 1970-01-01 at minus one
    // millisecond.
    auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date);
    std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(milliseconds);
    return CivilTime{std::chrono::year_month_day(day),
                     std::chrono::hh_mm_ss<std::chrono::milliseconds>(milliseconds - day)};
}

std::string formatDateTime(RoreDedDate date, bool withMilliseconds)
{
    CivilTime civil = civilTime(date);
    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld", int(civil.day.year()),
                               unsigned(civil.day.month()), unsigned(civil.day.day()), long(civil.time.hours().count()),
                               long(civil.time.minutes().count()), long(civil.time.seconds().count()));
    // snprintf returns a negative length on failure, which must not become a huge size.
    std::string result(text, static_cast<size_t>(std::max(length, 0)));
    if (withMilliseconds) {
        // The buffer can be used again because the first part was already copied into the result.
        // Finer fractions were cut by civilTime(): 5.6789 seconds end in "05.678".
        std::snprintf(text, sizeof text, ".%03ld", long(civil.time.subseconds().count()));
        result += text;
    }
    return result + "Z";
}

// Reads exactly `width` decimal digits at `position` and moves past them.
std::optional<int> readDigits(std::string_view text, size_t& position, size_t width)
{
    // On failure the position stays where it was. Signs and spaces are refused, and the widths
    // used here, at most 4, cannot overflow the int.
    if (position + width > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t index = 0; index < width; ++index) {
        char digit = text[position + index];
        if (digit < '0' || digit > '9')
            return std::nullopt;
        value = value * 10 + (digit - '0');
    }
    position += width;
    return value;
}

bool readLiteral(std::string_view text, size_t& position, std::string_view literal)
{
    // At the end of the text substr gives an empty view, which matches no literal. It would throw
    // beyond the end, but the position never gets there, as the readers only move past characters
    // they have matched.
    if (text.substr(position, literal.size()) != literal)
        return false;
    position += literal.size();
    return true;
}

// Reads exactly `width` decimal digits and then the literal, and moves past both.
std::optional<int> readDigitsThen(std::string_view text, size_t& position, size_t width, std::string_view literal)
{
    std::optional<int> value = readDigits(text, position, width);
    // When the digits fit but the literal does not, the position has already moved past the
    // digits, so a caller must give up rather than try another form from there.
    if (!value || !readLiteral(text, position, literal))
        return std::nullopt;
    return value;
}

// Reads one of the three-letter names in any case and moves past it; gives its index in the table.
template<size_t count>
std::optional<size_t> readName(std::string_view text, size_t& position, const std::array<const char*, count>& names)
{
    // Near the end of the text the candidate is shorter than three characters and matches no name.
    std::string_view candidate = text.substr(position, 3);
    auto name = std::find_if(names.begin(), names.end(),
                             [&](const char* known) { return equalsIgnoringCase(candidate, known); });
    if (name == names.end())
        return std::nullopt;
    position += 3;
    return static_cast<size_t>(name - names.begin());
}

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Reads "HH:mm:ss" and moves past it.
std::optional<TimeOfDay> readTimeOfDay(std::string_view text, size_t& position)
{
    // Each field is read only if the one before it was, so a missing second stands for a failure
    // anywhere. "25:00:00" passes here and is refused by makeDate().
    std::optional<int> hour = readDigitsThen(text, position, 2, ":");
    std::optional<int> minute = hour ? readDigitsThen(text, position, 2, ":") : std::nullopt;
    std::optional<int> second = minute ? readDigits(text, position, 2) : std::nullopt;
    if (!second)
        return std::nullopt;
    return TimeOfDay{*hour, *minute, *second};
}

// The instant of a calendar date and time of day in UTC; nothing when a field is out of its range or the instant
// lies beyond what a date can hold (about the years 1678 to 2261).
std::optional<RoreDedDate> makeDate(int yearValue, int monthValue, int dayValue, TimeOfDay time, int millisecond)
{
    std::chrono::year_month_day day{std::chrono::year(yearValue), std::chrono::month(static_cast<unsigned>(monthValue)),
                                    std::chrono::day(static_cast<unsigned>(dayValue))};
    // ok() knows the lengths of months and leap years: 29 February passes for 2024 but not for
    // 2023, and month 0 or 13 fails. A leap second, written as 60, is refused.
    if (!day.ok() || time.hour > 23 || time.minute > 59 || time.second > 59)
        return std::nullopt;
    // Summed in milliseconds, which hold all four-digit years. The range must be checked before
    // the cast to the date's finer unit, where a year such as 9999 would overflow.
    auto instant = std::chrono::sys_days(day) + std::chrono::hours(time.hour) + std::chrono::minutes(time.minute)
                   + std::chrono::seconds(time.second) + std::chrono::milliseconds(millisecond);
    if (instant < std::chrono::time_point_cast<std::chrono::milliseconds>(RoreDedDate::min())
        || instant > std::chrono::time_point_cast<std::chrono::milliseconds>(RoreDedDate::max()))
        return std::nullopt;
    return std::chrono::time_point_cast<RoreDedDate::duration>(instant);
}

std::optional<RoreDedDate> parseDateTime(std::string_view text, bool withMilliseconds)
{
    size_t position = 0;
    std::optional<int> yearValue = readDigitsThen(text, position, 4, "-");
    std::optional<int> monthValue = yearValue ? readDigitsThen(text, position, 2, "-") : std::nullopt;
    std::optional<int> dayValue = monthValue ? readDigitsThen(text, position, 2, "T") : std::nullopt;
    std::optional<TimeOfDay> time = dayValue ? readTimeOfDay(text, position) : std::nullopt;
    if (!time)
        return std::nullopt;
    // Stays 0 for the form without fractions. The other form needs exactly three digits, so ".67Z"
    // is refused.
    std::optional<int> millisecond = 0;
    if (withMilliseconds && (!readLiteral(text, position, ".") || !(millisecond = readDigits(text, position, 3))))
        return std::nullopt;
    // Nothing may follow the "Z". For "2024-01-02T03:04:05.678Z" the position is 11 after the
    // date, 19 after the time, 23 after the fraction and 24, the size, here.
    if (!readLiteral(text, position, "Z") || position != text.size())
        return std::nullopt;
    return makeDate(*yearValue, *monthValue, *dayValue, *time, *millisecond);
}

// Reads a non-negative number of seconds as strtod would in the C locale, but in plain decimal notation only:
// an optional sign, digits with an optional fraction and exponent, nothing else. Hexadecimal numbers, "inf",
// "nan" and numbers too large for a double are no numbers here: none of them is a sane pause.
std::optional<double> parseDecimalSeconds(std::string_view text)
{
    // from_chars takes a leading "-" but not a "+".
    std::string_view number = text.starts_with('+') ? text.substr(1) : text;
    // Looks past one sign, so that the first character must be a digit or a point: this turns away
    // "inf", "nan" and a doubled minus, and leading spaces too.
    std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
    if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.'))
        return std::nullopt;
    for (char character : digits) {
        if (!std::isdigit(static_cast<unsigned char>(character)) && character != '.' && character != 'e'
            && character != 'E' && character != '+' && character != '-')
            return std::nullopt;
    }
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
    // The whole text must be the number, so "12e" fails, while "1e3" reads as 1000. "1e999" comes
    // back as an out-of-range error.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value) || value < 0)
        return std::nullopt;
    // "-0" is zero, and reads as 0 rather than -0.
    return value + 0.0;
}

} // namespace

std::string RoreDedAPIDateFormatter::string(RoreDedDate date) const
{
    return formatDateTime(date, true);
}

std::optional<RoreDedDate> RoreDedAPIDateFormatter::date(std::string_view text) const
{
    // Each attempt starts again at the beginning of the text, so the failed first one leaves
    // nothing behind.
    if (std::optional<RoreDedDate> withMilliseconds = parseDateTime(text, true))
        return withMilliseconds;
    return parseDateTime(text, false);
}

std::string toISO8601String(RoreDedDate date)
{
    return apiDateFormatter.string(date);
}

std::optional<RoreDedDate> toISO8601Date(std::string_view text)
{
    return apiDateFormatter.date(text);
}

std::string toISO8601SecondsString(RoreDedDate date)
{
    return formatDateTime(date, false);
}

std::string httpDateString(RoreDedDate date)
{
    CivilTime civil = civilTime(date);
    std::chrono::weekday dayOfWeek{std::chrono::sys_days(civil.day)};
    char text[64];
    // The weekday's encoding starts at 0 for Sunday, like its table, but months count from 1,
    // hence the minus one: November is 11 and stands at index 10. Fractions of a second are left
    // out.
    int length = std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
                               dayNames[dayOfWeek.c_encoding()], unsigned(civil.day.day()),
                               monthNames[unsigned(civil.day.month()) - 1], int(civil.day.year()),
                               long(civil.time.hours().count()), long(civil.time.minutes().count()),
                               long(civil.time.seconds().count()));
    return std::string(text, static_cast<size_t>(std::max(length, 0)));
}

std::optional<RoreDedDate> parseHTTPDate(std::string_view text)
{
    size_t position = 0;
    // The weekday only has to be one of the known names; its index is not compared with the date.
    if (!readName(text, position, dayNames) || !readLiteral(text, position, ", "))
        return std::nullopt;
    std::optional<int> dayValue = readDigitsThen(text, position, 2, " ");
    std::optional<size_t> monthIndex = dayValue ? readName(text, position, monthNames) : std::nullopt;
    if (!monthIndex || !readLiteral(text, position, " "))
        return std::nullopt;
    std::optional<int> yearValue = readDigitsThen(text, position, 4, " ");
    std::optional<TimeOfDay> time = yearValue ? readTimeOfDay(text, position) : std::nullopt;
    if (!time || !readLiteral(text, position, " "))
        return std::nullopt;
    // The rest of the text must be the zone and nothing more, in capitals, unlike the names, which
    // match in any case.
    std::string_view zone = text.substr(position);
    if (zone != "GMT" && zone != "UTC")
        return std::nullopt;
    return makeDate(*yearValue, static_cast<int>(*monthIndex) + 1, *dayValue, *time, 0);
}

std::optional<double> parseRetryAfter(std::string_view text, RoreDedDate now)
{
    // A number is tried first: "120" gives 120, and "7200" is cut to 3600. "-5" fails here and
    // then as a date, so it gives nothing.
    if (std::optional<double> seconds = parseDecimalSeconds(text))
        return std::min(*seconds, maximumRetryAfterSeconds);
    if (std::optional<RoreDedDate> date = parseHTTPDate(text)) {
        // Subtracted as doubles: two far-apart instants would overflow their integer difference.
        double seconds = std::chrono::duration<double>(date->time_since_epoch()).count()
                         - std::chrono::duration<double>(now.time_since_epoch()).count();
        // A date 30 seconds after `now` gives 30, one already past gives 0, and one a day ahead
        // gives 3600.
        return std::clamp(seconds, 0.0, maximumRetryAfterSeconds);
    }
    return std::nullopt;
}

std::optional<double> parseRetryAfter(std::string_view text)
{
    return parseRetryAfter(text, roreded::Clock::system()->now());
}

std::string nanosNow(const roreded::Clock& clock)
{
    int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
    return std::to_string(nanoseconds < 0 ? 0 : nanoseconds);
}

std::string nanosNow()
{
    return nanosNow(*roreded::Clock::system());
}

int64_t dateToMillis(RoreDedDate date)
{
    double seconds = std::chrono::duration<double>(date.time_since_epoch()).count();
    // The cast drops the fraction: 1.5 milliseconds before 1970 gives -1, where the text forms,
    // rounding down, show the millisecond -2.
    return static_cast<int64_t>(seconds * 1000.0);
}

#pragma once

#include "RoreDed/Runtime/Clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The client's one timestamp form, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC, with the form without fractions as
// a fallback when reading.
class RoreDedAPIDateFormatter {
public:
    std::string string(RoreDedDate date) const;
    // Reads the millisecond form first, then the form without fractions.
    std::optional<RoreDedDate> date(std::string_view text) const;
};

inline constexpr RoreDedAPIDateFormatter apiDateFormatter{};

// Milliseconds since 1970 as replay events carry them: the date's seconds since 1970 as a double, times 1000,
// truncated toward zero (so a date before 1970 rounds toward 1970).
int64_t dateToMillis(RoreDedDate date);

// A date in the millisecond form, for example 2024-01-02T03:04:05.678Z.
std::string toISO8601String(RoreDedDate date);
std::optional<RoreDedDate> toISO8601Date(std::string_view text);

// A date in ISO 8601 without fractions, for example 2024-01-02T03:04:05Z: the form dates in properties take.
std::string toISO8601SecondsString(RoreDedDate date);

// HTTP dates in the fixed form "Sun, 06 Nov 1994 08:49:37 GMT" (English names, UTC).
std::string httpDateString(RoreDedDate date);
std::optional<RoreDedDate> parseHTTPDate(std::string_view text);

// No server may pause uploads for longer than this, whatever its "Retry-After" says.
inline constexpr double maximumRetryAfterSeconds = 3600.0;

// Seconds to wait from an HTTP "Retry-After" value: plain non-negative decimal seconds, or an HTTP date (0 when
// it has passed), at most maximumRetryAfterSeconds. Nothing for any other text, including numbers in other
// notations ("inf", "0x10") and numbers too large for a double.
std::optional<double> parseRetryAfter(std::string_view text, RoreDedDate now);
std::optional<double> parseRetryAfter(std::string_view text);

// Nanoseconds since 1970-01-01 UTC as decimal text; a clock before 1970 reads as 0.
std::string nanosNow(const roreded::Clock& clock);
std::string nanosNow();

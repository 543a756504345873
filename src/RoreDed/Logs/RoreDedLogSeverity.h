#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The level of a structured log line, in increasing severity.
enum class RoreDedLogSeverity : int64_t {
    trace = 0,
    debug = 1,
    info = 2,
    warn = 3,
    error = 4,
    fatal = 5,
};

namespace roreded {

inline constexpr std::array<RoreDedLogSeverity, 6> allLogSeverities = {
    RoreDedLogSeverity::trace, RoreDedLogSeverity::debug, RoreDedLogSeverity::info,
    RoreDedLogSeverity::warn,  RoreDedLogSeverity::error, RoreDedLogSeverity::fatal,
};

// The level of the raw value 0 to 5; nothing for any other.
std::optional<RoreDedLogSeverity> logSeverityFromRawValue(int64_t rawValue);
// The level whose name equals the text once trimmed of white space and line breaks and lower-cased.
std::optional<RoreDedLogSeverity> logSeverityFromName(std::string_view name);
// The lower-case name, such as "warn", that the stored form and the upload carry.
std::string_view logSeverityName(RoreDedLogSeverity severity);
// The OpenTelemetry severity number: 1, 5, 9, 13, 17, 21.
int64_t otlpSeverityNumber(RoreDedLogSeverity severity);

} // namespace roreded

/*
 * Converts a level to and from its raw number and its name, and to its upload number. The raw
 * check relies on the enumerators running from 0 without gaps, and the name search walks
 * allLogSeverities, so a new level needs an entry in the enum, the array and the name switch
 * together.
 */
#include "RoreDed/Logs/RoreDedLogSeverity.h"

#include "RoreDed/Utils/RoreDedText.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace roreded {

std::optional<RoreDedLogSeverity> logSeverityFromRawValue(int64_t rawValue)
{
    if (rawValue < 0 || rawValue >= static_cast<int64_t>(allLogSeverities.size()))
        return std::nullopt;
    return static_cast<RoreDedLogSeverity>(rawValue);
}

std::optional<RoreDedLogSeverity> logSeverityFromName(std::string_view name)
{
    std::string lowered = trimmingWhitespaceAndNewlines(name);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char may hold for bytes outside ASCII.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    for (RoreDedLogSeverity severity : allLogSeverities)
        if (logSeverityName(severity) == lowered)
            return severity;
    return std::nullopt;
}

std::string_view logSeverityName(RoreDedLogSeverity severity)
{
    switch (severity) {
    case RoreDedLogSeverity::trace:
        return "trace";
    case RoreDedLogSeverity::debug:
        return "debug";
    case RoreDedLogSeverity::info:
        return "info";
    case RoreDedLogSeverity::warn:
        return "warn";
    case RoreDedLogSeverity::error:
        return "error";
    case RoreDedLogSeverity::fatal:
        return "fatal";
    }
    // Reached only by a value cast from outside the enumerators.
    return "info";
}

int64_t otlpSeverityNumber(RoreDedLogSeverity severity)
{
    // The first number of each of the protocol's bands of four.
    return static_cast<int64_t>(severity) * 4 + 1;
}

} // namespace roreded

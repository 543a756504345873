/*
 * Holds the log levels to fixed raw values, names and protocol numbers, and checks that the
 * lookups by raw value and by name lead back to the same level.
 */
#include "RoreDed/Logs/RoreDedLogSeverity.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogSeverity, EveryLevelHasItsRawValueNameAndProtocolNumber)
{
    struct Row {
        RoreDedLogSeverity severity;
        int64_t rawValue;
        std::string name;
        int64_t otlpNumber;
    };
    // The protocol number is 4 * rawValue + 1, so warn with raw value 3 gives 13. OTLP gives each
    // level a range of four numbers, and these are the lowest of each range.
    const Row rows[] = {
        {RoreDedLogSeverity::trace, 0, "trace", 1},  {RoreDedLogSeverity::debug, 1, "debug", 5},
        {RoreDedLogSeverity::info, 2, "info", 9},    {RoreDedLogSeverity::warn, 3, "warn", 13},
        {RoreDedLogSeverity::error, 4, "error", 17}, {RoreDedLogSeverity::fatal, 5, "fatal", 21},
    };
    size_t index = 0;
    for (const Row& row : rows) {
        EXPECT_EQ(roreded::allLogSeverities.at(index++), row.severity) << "declaration order";
        EXPECT_EQ(static_cast<int64_t>(row.severity), row.rawValue);
        EXPECT_EQ(roreded::logSeverityFromRawValue(row.rawValue), row.severity);
        EXPECT_EQ(roreded::logSeverityName(row.severity), row.name);
        EXPECT_EQ(roreded::logSeverityFromName(row.name), row.severity);
        EXPECT_EQ(roreded::otlpSeverityNumber(row.severity), row.otlpNumber) << row.name;
    }
    // Fails when the list of levels has more entries than there are rows here.
    EXPECT_EQ(index, roreded::allLogSeverities.size());
}

TEST(LogSeverity, NamesAreReadTrimmedAndWithoutRegardToCaseAndNothingElseIsALevel)
{
    // Blanks are trimmed at the ends only, so "in fo" is no level. Neither is "2", the raw value
    // of info written as text.
    const std::pair<std::string, std::optional<RoreDedLogSeverity>> rows[] = {
        {"WARN", RoreDedLogSeverity::warn},   {" Error ", RoreDedLogSeverity::error},
        {"fatal\n", RoreDedLogSeverity::fatal}, {"\tDeBuG\r\n", RoreDedLogSeverity::debug},
        {"", std::nullopt},                   {"verbose", std::nullopt},
        {"in fo", std::nullopt},              {"2", std::nullopt},
    };
    for (const auto& [name, severity] : rows)
        EXPECT_EQ(roreded::logSeverityFromName(name), severity) << name;
    // -1 and 6 lie just outside the valid range of 0 to 5.
    for (int64_t rawValue : {-1, 6, 100})
        EXPECT_FALSE(roreded::logSeverityFromRawValue(rawValue)) << rawValue;
}

/*
 * Checks the JSON form in which a log record waits in the queue's file, in both directions.
 * Writing goes through toStorageJSON() and toJSONData() to bytes, and reading goes through
 * fromJSONData() and fromStorageJSON() back to a record. A missing or mistyped body costs the
 * whole record, while other broken fields fall back one by one. Reading through read() uses a
 * clock fixed at now, so a time that came from the fallback can be recognised.
 */
#include "RoreDed/Logs/RoreDedLogRecord.h"

#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedDates.h"

#include <gtest/gtest.h>

namespace {

const RoreDedDate now = RoreDedDate(std::chrono::seconds(1'700'000'000));
// The same instant as now: 1700000000 seconds times 1000000000.
const std::string nowNanos = "1700000000000000000";

// Every field is filled, and the two times differ by one nanosecond, so that fields swapped on the
// way to the file or back would show. The body has blanks and a line break at its ends because
// they must not be trimmed.
RoreDedLogRecord fullRecord()
{
    return RoreDedLogRecord("  disk full \n", RoreDedLogSeverity::error,
                            {{"path", "/tmp/a.png"}, {"bytes", 42}, {"ratio", 0.5}, {"nested", RoreDedArray{1, "x"}}},
                            "0123456789abcdef0123456789abcdef", "0123456789abcdef", 1, "1700000000123456789",
                            "1700000000123456790", "user-1", "session-1", "Settings", "background",
                            {"alpha", "beta"});
}

// The text must be a valid JSON object, or value() throws. An empty result therefore means that
// fromStorageJSON() refused the record, not that parsing failed.
std::shared_ptr<RoreDedLogRecord> read(const std::string& json)
{
    roreded::ManualClock clock(now);
    return RoreDedLogRecord::fromStorageJSON(fromJSONData(json).value(), clock);
}

} // namespace

// The record goes through real file bytes and not just through properties, so the attributes must
// also keep their types in JSON text: 42, 0.5 and the nested array have to compare equal
// afterwards.
TEST(LogRecordStorage, EveryFieldSurvivesTheQueueFile)
{
    RoreDedLogRecord record = fullRecord();
    std::optional<RoreDedData> file = toJSONData(record.toStorageJSON());
    ASSERT_TRUE(file);
    std::shared_ptr<RoreDedLogRecord> back = RoreDedLogRecord::fromStorageJSON(fromJSONData(*file).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, "  disk full \n");
    EXPECT_EQ(back->level, RoreDedLogSeverity::error);
    EXPECT_EQ(back->attributes, record.attributes);
    EXPECT_EQ(back->traceId, record.traceId);
    EXPECT_EQ(back->spanId, record.spanId);
    EXPECT_EQ(back->traceFlags, 1);
    EXPECT_EQ(back->timeUnixNano(), "1700000000123456789");
    EXPECT_EQ(back->observedTimeUnixNano(), "1700000000123456790");
    EXPECT_EQ(back->distinctId, "user-1");
    EXPECT_EQ(back->sessionId, "session-1");
    EXPECT_EQ(back->screenName, "Settings");
    EXPECT_EQ(back->appState(), "background");
    EXPECT_EQ(back->featureFlagKeys, (std::vector<std::string>{"alpha", "beta"}));
}

// Fields without a value are left out, but the flag keys are written even when empty. Attributes
// differ: an empty map is left out, while a map whose only item can't be serialised is written as
// an empty object.
TEST(LogRecordStorage, OnlyPresentFieldsAreWrittenAndUnserialisableAttributesAreDropped)
{
    RoreDedLogRecord bare("hello", RoreDedLogSeverity::info, {}, std::nullopt, std::nullopt, std::nullopt, nowNanos,
                          nowNanos, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    RoreDedProperties json = bare.toStorageJSON();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"body", "featureFlagKeys", "level", "observedTimeUnixNano",
                                              "timeUnixNano"}));
    EXPECT_EQ(json["featureFlagKeys"], RoreDedValue(RoreDedArray{}));

    LogCapture log;
    bare.attributes = {{"widget", RoreDedOpaque{"Widget", std::make_shared<int>(1)}}};
    EXPECT_EQ(bare.toStorageJSON()["attributes"], RoreDedValue(RoreDedProperties{}));
    EXPECT_TRUE(log.contains("[RoreDed] property: widget isn't serializable, dropping the item"));
}

TEST(LogRecordStorage, MissingOrMistypedFieldsTakeTheirFallbacks)
{
    EXPECT_FALSE(read(R"({"level":"info"})")) << "no body, no record";
    EXPECT_FALSE(read(R"({"body":7})"));

    struct LevelRow {
        std::string json;
        RoreDedLogSeverity level;
    };
    // Names are matched without regard to case or outer blanks. Anything else gives info, and so
    // does the number 3, although it is the raw value of warn: only text is read as a level.
    for (const LevelRow& row : std::initializer_list<LevelRow>{
             {R"({"body":"b","level":"WARN"})", RoreDedLogSeverity::warn},
             {R"({"body":"b","level":" Error "})", RoreDedLogSeverity::error},
             {R"({"body":"b","level":"verbose"})", RoreDedLogSeverity::info},
             {R"({"body":"b","level":3})", RoreDedLogSeverity::info},
             {R"({"body":"b"})", RoreDedLogSeverity::info},
         })
        EXPECT_EQ(read(row.json)->level, row.level) << row.json;

    auto noTimes = read(R"({"body":"b"})");
    EXPECT_EQ(noTimes->timeUnixNano(), nowNanos);
    EXPECT_EQ(noTimes->observedTimeUnixNano(), nowNanos);
    // The observed time falls back to the record's own time first, here 123, and to the clock only
    // when that is missing as well, as in noTimes.
    auto onlyTime = read(R"({"body":"b","timeUnixNano":"123"})");
    EXPECT_EQ(onlyTime->observedTimeUnixNano(), "123");

    // Each known field except the body has a wrong type or is null, and none of them costs the
    // record. The list of flag keys loses just the number in it, while attributes given as an
    // array are dropped as a whole.
    auto mistyped = read(R"({"body":"b","traceId":5,"spanId":[],"traceFlags":"1","distinctId":false,
                            "sessionId":{},"screenName":1.5,"appState":null,"featureFlagKeys":["a",1,"b"],
                            "attributes":[1],"unknown":"ignored"})");
    ASSERT_TRUE(mistyped);
    EXPECT_FALSE(mistyped->traceId);
    EXPECT_FALSE(mistyped->spanId);
    EXPECT_FALSE(mistyped->traceFlags);
    EXPECT_FALSE(mistyped->distinctId);
    EXPECT_FALSE(mistyped->sessionId);
    EXPECT_FALSE(mistyped->screenName);
    EXPECT_FALSE(mistyped->appState());
    EXPECT_TRUE(mistyped->attributes.empty());
    EXPECT_EQ(mistyped->featureFlagKeys, (std::vector<std::string>{"a", "b"}));
}

TEST(LogRecordStorage, TimesThatAreNoUnsignedNanosecondCountReadAsMissing)
{
    // The upload writes times as 64-bit unsigned decimal texts; anything else would get the batch refused.
    for (const char* time : {"", "abc", "-5", "+5", "1.5", " 12", "18446744073709551616", "1e18"}) {
        // Both fields get the same bad text, so the observed time can't fall back to a good record
        // time and has to reach the clock.
        auto record = read(std::string(R"({"body":"b","timeUnixNano":")") + time + R"(","observedTimeUnixNano":")" + time
                           + "\"}");
        EXPECT_EQ(record->timeUnixNano(), nowNanos) << time;
        EXPECT_EQ(record->observedTimeUnixNano(), nowNanos) << time;
    }
    // The largest 64-bit unsigned value, 2^64 - 1, is still a time; the loop above refuses the
    // number after it. The loop also refuses +5 and 1e18, whose values would fit, because only
    // plain digits count.
    EXPECT_EQ(read(R"({"body":"b","timeUnixNano":"18446744073709551615"})")->timeUnixNano(),
              "18446744073709551615");
    EXPECT_TRUE(roreded::isUnixNanoText("0"));
}

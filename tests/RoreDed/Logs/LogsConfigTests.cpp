/*
 * Checks the defaults of the logs settings and the chain of transforms that a record passes
 * through. setBeforeSend() installs one transform or a list of them, and runBeforeSend() hands the
 * record from each to the next, returning the last result or an empty pointer when the record is
 * dropped. The chain tests look at which transforms ran and in what order as well as at the record
 * that comes out.
 */
#include "RoreDed/Logs/RoreDedLogsConfig.h"
#include "RoreDed/RoreDedConfig.h"

#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/RoreDedBundleInfo.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Record = std::shared_ptr<RoreDedLogRecord>;

// Makes a new object on each call, so comparing pointers tells whether a record was passed through
// or replaced.
Record recordSaying(std::string body = "hello")
{
    return std::make_shared<RoreDedLogRecord>(std::move(body), RoreDedLogSeverity::info, RoreDedProperties{},
                                              std::nullopt, std::nullopt, std::nullopt, "1", "1", std::nullopt,
                                              std::nullopt, std::nullopt, "foreground", std::vector<std::string>{});
}

// A transform that records that it ran.
RoreDedLogsConfig::Transform marking(std::vector<std::string>& ran, std::string name,
                                     std::function<Record(Record)> body)
{
    // ran is held by reference and must outlive the transform. The name is noted before the body
    // is called, so a transform that throws is still listed as run.
    return [&ran, name = std::move(name), body = std::move(body)](Record record) {
        ran.push_back(name);
        return body(std::move(record));
    };
}

} // namespace

TEST(LogsConfig, EveryClientConfigurationCarriesLogsSettingsWithTheirDefaults)
{
    // The application info is shared by the whole process, so it is saved here and put back at the
    // end; otherwise later tests would see the values set below.
    RoreDedApplicationInfo previous = RoreDedApplicationInfo::current();
    RoreDedApplicationInfo info;
    info.identifier = "org.example.app";
    info.version = "1.4.2";
    // Must come before the config is made, because the service name and version are filled in from
    // the application info at construction.
    RoreDedApplicationInfo::setCurrent(info);
    RoreDedConfig config("phc_token");
    const RoreDedLogsConfig& logs = config.logs;
    EXPECT_EQ(logs.flushIntervalSeconds, 30.0);
    EXPECT_EQ(logs.maxBufferSize, 1000);
    EXPECT_EQ(logs.flushAt, 20);
    EXPECT_EQ(logs.maxBatchSize, 50);
    EXPECT_EQ(logs.serviceName, "org.example.app");
    EXPECT_EQ(logs.serviceVersion, "1.4.2");
    EXPECT_FALSE(logs.environment);
    EXPECT_TRUE(logs.resourceAttributes.empty());
    EXPECT_EQ(logs.rateCapMaxLogs, 500);
    EXPECT_EQ(logs.rateCapWindowSeconds, 10.0);
    Record record = recordSaying();
    EXPECT_EQ(logs.runBeforeSend(record), record) << "the chain starts passing records through";

    // Without application info the service name has a fallback, but the version stays empty.
    RoreDedApplicationInfo::setCurrent({});
    RoreDedLogsConfig bare;
    EXPECT_EQ(bare.serviceName, fallbackApplicationIdentifier);
    EXPECT_EQ(bare.serviceVersion, "");
    RoreDedApplicationInfo::setCurrent(previous);
}

TEST(LogsConfig, BeforeSendChainsKeepChangeOrDropRecords)
{
    struct Row {
        std::string name;
        std::vector<std::string> transforms; // level, drop, body, blank, throw, other
        std::vector<std::string> ran;
        std::optional<std::string> body; // of the kept record; nothing when dropped
        RoreDedLogSeverity level = RoreDedLogSeverity::info;
    };
    // A drop, a blank body and an exception all end with no record. In the second row three
    // transforms are installed but only level and drop may run, so body never sees the record. In
    // the last row level must work on the object that other returned, which is why both the new
    // text and fatal are expected.
    const Row rows[] = {
        {"empty chain", {}, {}, "hello"},
        {"stops at the first drop", {"level", "drop", "body"}, {"level", "drop"}, std::nullopt},
        {"changes in order", {"level", "body"}, {"level", "body"}, "changed", RoreDedLogSeverity::fatal},
        {"a blank body drops", {"blank"}, {"blank"}, std::nullopt},
        {"a throwing transform drops", {"throw", "body"}, {"throw"}, std::nullopt},
        {"another object may be returned", {"other", "level"}, {"other", "level"}, "other", RoreDedLogSeverity::fatal},
    };
    for (const Row& row : rows) {
        LogCapture log;
        std::vector<std::string> ran;
        std::vector<RoreDedLogsConfig::Transform> transforms;
        for (const std::string& kind : row.transforms)
            transforms.push_back(marking(ran, kind, [kind](Record record) -> Record {
                if (kind == "level")
                    record->level = RoreDedLogSeverity::fatal;
                else if (kind == "drop")
                    return nullptr;
                else if (kind == "body")
                    record->body = "changed";
                else if (kind == "blank")
                    record->body = " \n\t";
                else if (kind == "throw")
                    throw std::runtime_error("hook failed");
                else if (kind == "other")
                    return recordSaying("other");
                // The kinds that change the record do so in place and hand the same object on.
                return record;
            }));
        RoreDedLogsConfig logs;
        logs.setBeforeSend(transforms);
        Record result = logs.runBeforeSend(recordSaying());
        EXPECT_EQ(ran, row.ran) << row.name;
        // A kept record and an expected body must go together, since the checks below read both.
        ASSERT_EQ(result != nullptr, row.body.has_value()) << row.name;
        if (result) {
            EXPECT_EQ(result->body, *row.body) << row.name;
            EXPECT_EQ(result->level, row.level) << row.name;
        }
        if (row.name == "a throwing transform drops") {
            EXPECT_TRUE(log.contains(
                "[RoreDed] beforeSend callback threw std::runtime_error: hook failed. The log record was dropped."));
        }
    }
}

// The first transform replaces the chain, and with it itself, while it is still running. The call
// under way must finish with the chain it began with: the first record is kept, the second meets
// the new transform and is dropped, and firstRuns stays at 1.
TEST(LogsConfig, ATransformMayReplaceTheChainWhileItRunsAndOnlyLaterRecordsSeeTheNewOne)
{
    RoreDedLogsConfig logs;
    int firstRuns = 0;
    logs.setBeforeSend([&](Record record) {
        ++firstRuns;
        logs.setBeforeSend([](Record) { return Record(); });
        return record;
    });
    EXPECT_TRUE(logs.runBeforeSend(recordSaying()));
    EXPECT_FALSE(logs.runBeforeSend(recordSaying()));
    EXPECT_EQ(firstRuns, 1);
}

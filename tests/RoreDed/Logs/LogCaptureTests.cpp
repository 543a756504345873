/*
 * Runs a log capture over a real storage folder and checks what each call returns and what it
 * leaves in the queue's files. The fixture holds the state that the tests share: a manual clock,
 * an identity, a session manager, and plain members that stand for the screen, the cached flags
 * and the opt-out. makeCapture() gives the capture lambdas over those members, so a test changes a
 * member and the next capture() sees it. stored() then reads the files back through the logs
 * endpoint, so the tests compare decoded records and not the queue's own view of them.
 */
#include "RoreDed/Logs/RoreDedLogCapture.h"

#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using Record = std::shared_ptr<RoreDedLogRecord>;

// A whole number of seconds, so the expected nanosecond text is these ten digits followed by nine
// zeros, and a small advance of the clock shows in the last digits.
const RoreDedDate start = RoreDedDate(std::chrono::seconds(1'700'000'000));

// A client's log capture over real storage, identity, sessions and logs queue; nothing is ever sent.
class LogCaptureRoad : public StorageEnvironment {
protected:
    void SetUp() override
    {
        // The base class goes first, so that the temporary data home is in place before the
        // storage manager is made.
        StorageEnvironment::SetUp();
        config = std::make_shared<RoreDedConfig>("phc_logs", "https://127.0.0.1:9");
        // Above the number of logs that one queue is given here (600 at most), so the count of
        // waiting records never sets off a flush.
        config->logs.flushAt = 1000;
        identity = std::make_shared<RoreDedStorageManager>(*config);
        sessions = std::make_shared<RoreDedSessionManager>(clock, lifecycle);
        api = std::make_shared<RoreDedApi>(config);
    }

    // The logs settings are read during this call, so a test that wants other limits sets them in
    // config before it calls makeCapture(). All queues of one test share the storage of identity:
    // a later queue finds the files of an earlier one unless the test removes the folder.
    std::shared_ptr<RoreDedLogsQueue> makeQueue()
    {
        auto queue = RoreDedLogsQueue::make(config, identity->storage(), QueueEndpoints::logs(api, {}),
                                            nullptr, std::make_shared<ManualMainLoop>(clock), clock);
        queue->start(true, true);
        return queue;
    }

    // The sources are lambdas over the fixture's members and not copies of their values, which is
    // why assigning screenName, cachedFlags or optedOut affects a capture that already exists.
    // They hold this, so a capture must not be used once the fixture is gone.
    std::shared_ptr<RoreDedLogCapture> makeCapture()
    {
        RoreDedLogContextSources sources{identity, sessions, [this] { return screenName; },
                                         [this] { return cachedFlags; }, [this] { return optedOut; }};
        return std::make_shared<RoreDedLogCapture>(config, std::move(sources), makeQueue(), clock);
    }

    // The records the queue holds, read back from their files in order.
    std::vector<Record> stored(const RoreDedLogCapture&)
    {
        // An entry that doesn't decode makes value() throw, so a broken file fails the test
        // instead of shortening the list.
        QueueEndpoint<Record> endpoint = QueueEndpoints::logs(api, {});
        std::vector<Record> records;
        RoreDedFileBackedQueue files(identity->storage().appFolderUrl() / "roreded.logsFolder", {}, std::nullopt);
        for (const RoreDedFileBackedQueue::Entry& entry : files.peekEntries(1000))
            records.push_back(endpoint.decode(entry.data).value());
        return records;
    }

    std::shared_ptr<roreded::ManualClock> clock = std::make_shared<roreded::ManualClock>(start);
    // Declared ahead of the session manager that is given it, so that sessions is released first
    // at teardown.
    ApplicationLifecyclePublisher lifecycle;
    std::shared_ptr<RoreDedConfig> config;
    std::shared_ptr<RoreDedStorageManager> identity;
    std::shared_ptr<RoreDedSessionManager> sessions;
    std::shared_ptr<RoreDedApi> api;
    std::optional<std::string> screenName;
    std::optional<RoreDedProperties> cachedFlags;
    bool optedOut = false;
};

// One capture object is used twice, first with nothing set up and then after its sources have
// changed. The differences between the two records show that state is read at each call and not
// when the capture is made.
TEST_F(LogCaptureRoad, ARecordCarriesTheMessageAsGivenAndTheClientsStateAtCapture)
{
    auto capture = makeCapture();
    ASSERT_TRUE(capture->capture("  before any screen  ", RoreDedLogSeverity::info));
    Record first = stored(*capture).at(0);
    EXPECT_EQ(first->body, "  before any screen  ");
    EXPECT_EQ(first->distinctId, identity->getDistinctId());
    EXPECT_FALSE(first->sessionId) << "reading the session for a log starts none";
    EXPECT_FALSE(first->screenName);
    EXPECT_EQ(first->appState(), "background") << "until the application becomes active";
    EXPECT_TRUE(first->featureFlagKeys.empty());
    EXPECT_TRUE(first->attributes.empty());
    EXPECT_EQ(first->timeUnixNano(), "1700000000000000000");
    EXPECT_EQ(first->observedTimeUnixNano(), first->timeUnixNano());

    sessions->setup(*config);
    sessions->startSession();
    screenName = "Settings";
    // One flag of each kind. The keys expected below are a, c and d: false leaves a flag out,
    // while true, a variant name and null all keep it. They come in key order, not in the order
    // written here.
    cachedFlags = RoreDedProperties{{"c", "variant"}, {"b", false}, {"a", true}, {"d", nullptr}};
    // 1500 nanoseconds turn the expected text into 1700000000000001500. A time cut to whole
    // microseconds would end in 1000 and fail.
    clock->advance(std::chrono::nanoseconds(1'500));
    ASSERT_TRUE(capture->capture("second", RoreDedLogSeverity::error, RoreDedProperties{{"file", "a.png"}},
                                 "0123456789abcdef0123456789abcdef", "0123456789abcdef", 1));
    Record second = stored(*capture).at(1);
    EXPECT_EQ(second->level, RoreDedLogSeverity::error);
    EXPECT_EQ(second->attributes, (RoreDedProperties{{"file", "a.png"}}));
    EXPECT_EQ(second->sessionId, sessions->getSessionId(clock->now(), true));
    EXPECT_EQ(second->screenName, "Settings");
    EXPECT_EQ(second->appState(), "foreground");
    EXPECT_EQ(second->featureFlagKeys, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(second->traceId, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(second->spanId, "0123456789abcdef");
    EXPECT_EQ(second->traceFlags, 1);
    EXPECT_EQ(second->timeUnixNano(), "1700000000000001500");
}

// Three refusals come before the one accepted log, so the single record found at the end proves
// that none of them left a file.
TEST_F(LogCaptureRoad, BlankMessagesOptedOutClientsAndDroppingHooksStoreNothing)
{
    LogCapture log;
    auto capture = makeCapture();
    EXPECT_FALSE(capture->capture(" \n\t "));
    EXPECT_TRUE(log.contains("[RoreDed] captureLog: empty body, dropping"));

    optedOut = true;
    EXPECT_FALSE(capture->capture("opted out"));
    optedOut = false;

    // An empty pointer is how a hook drops a record, and capture() reports that as false.
    config->logs.setBeforeSend([](Record) { return Record(); });
    EXPECT_FALSE(capture->capture("dropped by a hook"));
    config->logs.setBeforeSend([](Record record) {
        record->body = "changed by a hook";
        return record;
    });
    EXPECT_TRUE(capture->capture("kept")) << "a hook set after set-up applies to the next log";
    std::vector<Record> records = stored(*capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->body, "changed by a hook");
}

// Each trace field is judged by itself: a bad one is left off while the record and its good fields
// are still stored. The rows share one capture, so the position of a row is also the position of
// its record in the queue.
TEST_F(LogCaptureRoad, MalformedTraceFieldsAreDroppedFromTheirRecordOnly)
{
    struct Row {
        std::optional<std::string> traceId;
        std::optional<std::string> spanId;
        std::optional<int64_t> flags;
        bool traceKept, spanKept, flagsKept;
        std::string diagnostic;
    };
    // The second row's trace id has 31 characters; the third's has 32 but ends in g. The fourth
    // row's span id has the right length of 16, but x is no hexadecimal digit. Upper case digits
    // pass. Flags must fit 32 unsigned bits, so 4294967295 is kept while 4294967296 and -1 are
    // not. An empty diagnostic means that the row checks no message.
    const Row rows[] = {
        {"0123456789ABCDEF0123456789abcdef", "FEDCBA9876543210", 0, true, true, true, ""},
        {"0123456789abcdef0123456789abcde", "0123456789abcdef", 1, false, true, true,
         "[RoreDed] captureLog: traceId '0123456789abcdef0123456789abcde' is not 32 hexadecimal characters, dropping it"},
        {"0123456789abcdef0123456789abcdeg", "0123456789abcdef", 1, false, true, true, ""},
        {"0123456789abcdef0123456789abcdef", "0x23456789abcdef", 1, true, false, true,
         "[RoreDed] captureLog: spanId '0x23456789abcdef' is not 16 hexadecimal characters, dropping it"},
        {"", "", 4294967295, false, false, true, ""},
        {std::nullopt, std::nullopt, 4294967296, false, false, false,
         "[RoreDed] captureLog: traceFlags 4294967296 is outside 0 to 4294967295, dropping it"},
        {std::nullopt, std::nullopt, -1, false, false, false, ""},
    };
    auto capture = makeCapture();
    size_t index = 0;
    for (const Row& row : rows) {
        LogCapture log;
        ASSERT_TRUE(capture->capture("m", RoreDedLogSeverity::info, std::nullopt, row.traceId, row.spanId, row.flags));
        // index is raised here, so the numbers printed by the checks below count the rows from 1.
        Record record = stored(*capture).at(index++);
        EXPECT_EQ(record->traceId.has_value(), row.traceKept) << index;
        EXPECT_EQ(record->spanId.has_value(), row.spanKept) << index;
        EXPECT_EQ(record->traceFlags.has_value(), row.flagsKept) << index;
        if (!row.diagnostic.empty()) {
            EXPECT_TRUE(log.contains(row.diagnostic)) << index;
        }
    }

    // The call passes a good trace id and the hook spoils it, so the check must come after the
    // hook. index now equals the number of rows, which is the position of this next record.
    config->logs.setBeforeSend([](Record record) {
        record->traceId = "not an id";
        return record;
    });
    ASSERT_TRUE(capture->capture("m", RoreDedLogSeverity::info, std::nullopt, "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(stored(*capture).at(index)->traceId) << "what a hook sets is checked as well";
}

TEST_F(LogCaptureRoad, TheLogsQueueTakesItsLimitsAndRateCapFromTheLogsSettingsWhenMade)
{
    config->logs.flushAt = 1000;
    config->logs.rateCapMaxLogs = 2;
    auto capped = makeCapture();
    // Changed after the queue exists. If the queue looked at config again, its limit would read 1
    // and the third log would pass.
    config->logs.flushAt = 1;
    config->logs.rateCapMaxLogs = 100;
    EXPECT_EQ(capped->queue()->control().limits().flushAt, 1000);
    EXPECT_TRUE(capped->capture("1"));
    EXPECT_TRUE(capped->capture("2"));
    EXPECT_FALSE(capped->capture("3")) << "over the cap of its window";
    // The window keeps its default of 10 seconds, so this advance ends it and the count starts
    // again.
    clock->advance(std::chrono::seconds(10));
    EXPECT_TRUE(capped->capture("4")) << "a new window";

    // Zero and negative caps both mean no cap. 600 logs on a clock that stands still also exceed
    // the default cap of 500, so falling back to the default would fail.
    for (int64_t switchedOff : {int64_t{0}, int64_t{-5}}) {
        // Without this the second round would start on 603 stored records, the three accepted
        // above and 600 of the first round, and would pass the limit of 1000.
        std::filesystem::remove_all(identity->storage().appFolderUrl() / "roreded.logsFolder");
        config->logs.flushAt = 1000;
        config->logs.rateCapMaxLogs = switchedOff;
        auto uncapped = makeCapture();
        for (int index = 0; index < 600; ++index)
            ASSERT_TRUE(uncapped->capture("m")) << switchedOff << " " << index;
    }
}

// Four threads write 50 lines each with ids of thread * 50 + index, so thread 2 writes 100 to 149.
// The ranges don't overlap, so 200 different ids mean that no line was lost. The total also stays
// below the default rate cap of 500.
TEST_F(LogCaptureRoad, LogsFromManyThreadsAreEachStoredOnce)
{
    auto capture = makeCapture();
    constexpr int threads = 4, perThread = 50;
    std::vector<std::thread> writers;
    for (int thread = 0; thread < threads; ++thread)
        writers.emplace_back([&, thread] {
            for (int index = 0; index < perThread; ++index)
                capture->capture("line", RoreDedLogSeverity::info, RoreDedProperties{{"id", thread * perThread + index}});
        });
    // The files are read only after every writer has ended; before that the count would depend on
    // timing.
    for (std::thread& writer : writers)
        writer.join();
    std::set<int64_t> ids;
    for (const Record& record : stored(*capture))
        ids.insert(*record->attributes.at("id").getIf<int64_t>());
    EXPECT_EQ(ids.size(), static_cast<size_t>(threads * perThread));
}

} // namespace

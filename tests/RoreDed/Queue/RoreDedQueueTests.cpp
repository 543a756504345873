/*
 * Drives the upload queue by hand and checks what each answer does to its pauses, batch limits and
 * stored records. A scripted endpoint keeps each started batch together with its completion, so an
 * upload stays in flight until the test calls that completion. Pauses, timers and rate windows run
 * on a manual clock shared with a manual main loop, and they end only when the test moves time.
 * Sends may happen on the queue's own thread, so tests take a batch with a bounded wait and
 * usually wait for a log line before they look at the depth. A few tests skip the queue and feed
 * results straight to its control object.
 */
#include "RoreDed/Queue/RoreDedQueue.h"

#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/ScriptedNetwork.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "RoreDed/Support/TextRecordEndpoint.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

namespace {

// Text records (see textRecordEndpoint) whose uploads the test answers by hand.
class ScriptedUploads {
public:
    // One started batch. The queue counts the batch as in flight until the completion is called,
    // so a test that needs a further flush has to answer first.
    struct Upload {
        std::vector<std::string> records;
        RoreDedUploadCompletion completion;
    };

    // A rateCapMax of 0 refuses no records here; the rate cap test passes 500 instead.
    QueueEndpoint<std::string> endpoint(int64_t cap = 50, int64_t flushAt = 20, int64_t rateCapMax = 0)
    {
        QueueEndpoint<std::string> endpoint = textRecordEndpoint(cap, flushAt, rateCapMax);
        // The queue's serial queue may still send after the test is done with it: the state outlives the test.
        endpoint.send = [state = m_state](const std::vector<std::string>& records, RoreDedUploadCompletion completion) {
            {
                // The lock covers only the push and is released before the notify, so the woken
                // test thread does not run straight into a held mutex.
                std::lock_guard lock(state->mutex);
                state->uploads.push_back({records, std::move(completion)});
            }
            state->arrived.notify_all();
        };
        return endpoint;
    }

    // The next upload the queue started; fails the test when none comes.
    Upload next()
    {
        std::unique_lock lock(m_state->mutex);
        // The predicate also covers an upload that arrived before the wait began, whose
        // notification nobody heard.
        bool arrived = m_state->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !m_state->uploads.empty(); });
        EXPECT_TRUE(arrived) << "no upload started";
        // The failure above is non-fatal, so the caller goes on with an upload whose completion is
        // empty. A test that must not call an empty completion asserts on it first.
        if (!arrived)
            return {};
        Upload upload = std::move(m_state->uploads.front());
        m_state->uploads.pop_front();
        return upload;
    }

    // Counts the uploads started but not yet taken by next(). It does not wait, so it describes
    // this moment only.
    size_t waiting()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->uploads.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<Upload> uploads;
    };
    // Shared with the endpoint's send function, which holds its own reference. A late send
    // therefore still finds a living mutex and deque after the fixture is gone.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// An answer with the given status code and, when passed, the number of seconds the server asks the
// client to hold off. The middle field stays empty.
RoreDedUploadInfo status(int64_t code, std::optional<double> retryAfter = std::nullopt)
{
    return RoreDedUploadInfo{code, std::nullopt, retryAfter};
}

class RoreDedQueueTest : public StorageEnvironment {
protected:
    // The queue gets the fixture's loop and clock, so moving the clock in a test moves the queue's
    // pauses. Changes a test makes to config come before this call or before start(), so that the
    // queue works with them from the beginning.
    std::shared_ptr<RoreDedQueue<std::string>> makeQueue(QueueEndpoint<std::string> endpoint,
                                                         std::shared_ptr<Reachability> monitor = nullptr)
    {
        RoreDedStorage storage(*config);
        return RoreDedQueue<std::string>::make(config, storage, std::move(endpoint), std::move(monitor), loop, clock);
    }

    // Runs the main loop, where the monitor announces, until the condition holds or a few seconds passed.
    bool pumpUntil(const std::function<bool()>& condition)
    {
        // 2500 rounds of 2 ms give at least five seconds. The condition is asked before each
        // round, so one that already holds runs nothing.
        for (int attempt = 0; attempt < 2500 && !condition(); ++attempt) {
            loop->runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Asked once more, so that what the last round delivered still counts.
        return condition();
    }

    // Records are named by prefix and index from zero, so a second call with the same prefix
    // repeats the names. A failed assertion leaves this helper only, not the calling test.
    void addRecords(RoreDedQueue<std::string>& queue, int count, const std::string& prefix = "r")
    {
        for (int index = 0; index < count; ++index)
            ASSERT_TRUE(queue.add(prefix + std::to_string(index)));
    }

    LogCapture log;
    std::shared_ptr<RoreDedConfig> config = std::make_shared<RoreDedConfig>("token", "https://h.example");
    // A fixed start keeps the times in log messages predictable: the first pause of one second
    // ends one second after this moment, which is the time the pause message is compared with.
    std::shared_ptr<roreded::ManualClock> clock
        = std::make_shared<roreded::ManualClock>(RoreDedDate(std::chrono::seconds(1738315800)));
    // Must stay below clock: members are initialised in the order of their declaration, and the
    // loop is built on the clock.
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>(clock);
    ScriptedUploads uploads;
};

// One record is failed eight times in a row. The pause in seconds equals the number of failures so
// far, except where the answer names its own time, and the one success at the end takes the count
// back to zero.
TEST_F(RoreDedQueueTest, ConsecutiveFailuresPauseLongerEachTimeAndASuccessStartsAgain)
{
    auto queue = makeQueue(uploads.endpoint());
    queue->start(true, true);
    addRecords(*queue, 1);
    struct Step {
        RoreDedUploadInfo info;
        std::string pause;
    };
    std::vector<Step> steps;
    for (int failure = 1; failure <= 5; ++failure)
        steps.push_back({status(503), std::to_string(failure) + ".0"});
    // The server's 120 seconds replace the computed 6.0 for this pause, yet the failure still
    // counts as the sixth: the next step expects 7.0.
    steps.push_back({status(429, 120.0), "120.0"});
    // An answer without any status, and below it one with the code -1, stand for uploads that got
    // no usable reply. They pause the queue like a 503 and leave the record in place.
    steps.push_back({RoreDedUploadInfo{}, "7.0"});
    steps.push_back({RoreDedUploadInfo{-1, std::nullopt, std::nullopt}, "8.0"});
    for (const Step& step : steps) {
        queue->flush();
        ScriptedUploads::Upload upload = uploads.next();
        EXPECT_EQ(upload.records, std::vector<std::string>{"r0"});
        upload.completion(step.info);
        std::string line = "[RoreDed] Pausing queue consumption for " + step.pause + " seconds due to "
            + std::to_string(queue->control().retryCount()) + " API failure(s).";
        // Checked without waiting: the pause has to be decided and logged by the time the
        // completion returns.
        EXPECT_TRUE(log.contains(line)) << line;
        // A flush inside the pause sends nothing. Were it to start an upload, the next step would
        // pick up that stray batch.
        queue->flush();
        EXPECT_TRUE(queue->control().pauseReason().has_value());
        // One second more than the longest pause in the list, so every step starts with the queue
        // free to send.
        clock->advance(std::chrono::seconds(121));
        EXPECT_EQ(queue->depth(), 1);
    }
    EXPECT_TRUE(log.contains("[RoreDed] The queue is paused until `2025-01-31 09:30:01 +0000`"));

    queue->flush();
    uploads.next().completion(status(200));
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    EXPECT_EQ(queue->depth(), 0);
    EXPECT_EQ(queue->control().retryCount(), 0);
    EXPECT_FALSE(queue->control().pauseReason());
}

// A pause has to be measured by elapsed time. Measured by the wall clock, setting it back an hour
// would stretch the three seconds to over an hour, and setting it forward would end them at once;
// both directions are tried.
TEST_F(RoreDedQueueTest, APauseLastsWhatTheServerAskedWhicheverWayTheWallClockIsSet)
{
    auto queue = makeQueue(uploads.endpoint());
    queue->start(true, true);
    addRecords(*queue, 1);
    for (std::chrono::hours jump : {-std::chrono::hours(1), std::chrono::hours(1)}) {
        SCOPED_TRACE("the wall clock set by " + std::to_string(jump.count()) + " h");
        queue->flush();
        uploads.next().completion(status(503, 3.0));
        ASSERT_TRUE(log.waitFor("[RoreDed] Pausing queue consumption for 3.0 seconds due to 1 API failure(s)."));
        // Sets the wall clock only, while advance() below lets time pass: 2.9 s leave the pause
        // standing and another 0.1 s completes the 3.0 s.
        clock->jump(jump);
        clock->advance(std::chrono::milliseconds(2900));
        queue->flush();
        EXPECT_TRUE(queue->control().pauseReason()) << "the pause is not over yet";
        EXPECT_EQ(uploads.waiting(), 0u);
        clock->advance(std::chrono::milliseconds(100));
        EXPECT_FALSE(queue->control().pauseReason()) << "the pause is over";
        queue->flush();
        ScriptedUploads::Upload retried = uploads.next();
        // Stops the test here when no upload came, since next() then returns an empty completion.
        ASSERT_TRUE(retried.completion);
        retried.completion(status(200));
        ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
        // The second round waits for the same messages, so the old ones must go or its waits would
        // succeed at once. The 200 has also reset the failure count, which is why both rounds
        // expect "1 API failure(s)".
        log.clear();
        addRecords(*queue, 1);
    }
}

// The failure count itself stops at 30, and the pause with it: after 32 failures both the count
// and the message say 30.
TEST_F(RoreDedQueueTest, PausesStopGrowingAtThirtySeconds)
{
    RoreDedQueueControl control({50, 20}, 0, 0, clock);
    for (int failure = 1; failure <= 32; ++failure)
        EXPECT_EQ(control.handleResult(status(503), true, 1), RoreDedQueueControl::BatchOutcome::keep);
    EXPECT_EQ(control.retryCount(), 30);
    EXPECT_TRUE(log.contains("[RoreDed] Pausing queue consumption for 30.0 seconds due to 30 API failure(s)."));
    // A 400 will not improve by sending again, so the batch is removed. That also resets the count
    // and lifts the pause, and the records behind it can go out.
    EXPECT_EQ(control.handleResult(status(400), false, 1), RoreDedQueueControl::BatchOutcome::remove);
    EXPECT_EQ(control.retryCount(), 0);
    EXPECT_FALSE(control.pauseReason());
}

// Each 413 halves with integer division, and neither limit falls below one: the cap goes 50, 25,
// 12, 6, 3, 1 and the threshold 20, 10, 5, 2, 1, 1. A batch of one cannot be split, so its 413
// removes it rather than blocking the queue for good.
TEST_F(RoreDedQueueTest, PayloadTooLargeHalvesTheBatchUntilASingleRecordIsDropped)
{
    RoreDedQueueControl control({50, 20}, 0, 0, clock);
    std::vector<std::pair<int64_t, int64_t>> seen;
    // Each size is the cap left by the step before, as if the queue always had enough records for
    // a full batch.
    for (size_t batch : {50, 25, 12, 6, 3}) {
        EXPECT_EQ(control.handleResult(status(413), false, batch), RoreDedQueueControl::BatchOutcome::keep);
        seen.emplace_back(control.limits().cap, control.limits().flushAt);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{25, 10}, {12, 5}, {6, 2}, {3, 1}, {1, 1}}));
    EXPECT_TRUE(log.contains("[RoreDed] Queue: HTTP 413, halved batch cap to 25"));
    EXPECT_EQ(control.handleResult(status(413), false, 1), RoreDedQueueControl::BatchOutcome::remove);
    EXPECT_TRUE(log.contains("[RoreDed] Queue: dropping singleton batch after HTTP 413"));
    // A 413 is not counted as a failure, so shrinking the batch never lengthens a pause.
    EXPECT_EQ(control.retryCount(), 0);

    // The size of the refused batch counts, not the cap: 3 records refused under a cap of 50 give
    // a cap of 1, not 25. The threshold follows down to 1 instead of stopping at 10, so it does
    // not end above the cap.
    RoreDedQueueControl small({50, 20}, 0, 0, clock);
    small.handleResult(status(413), false, 3);
    EXPECT_EQ(small.limits().cap, 1);
    EXPECT_EQ(small.limits().flushAt, 1);
}

// A flush that took its batch before an earlier 413 was handled sends the old size: its 413 keeps the records for
// batches of one instead of dropping them as a single record would be.
TEST_F(RoreDedQueueTest, PayloadTooLargeForABatchTakenBeforeTheCapFellToOneKeepsItsRecords)
{
    RoreDedQueueControl control({50, 20}, 0, 0, clock);
    // Brings the cap from 50 to 1 in one step, since half of 3 rounds down to 1.
    control.handleResult(status(413), false, 3);
    ASSERT_EQ(control.limits().cap, 1);
    // The cap is already 1, but this batch held 3 records. Deciding by the cap alone would throw
    // away all three, although each might pass on its own.
    EXPECT_EQ(control.handleResult(status(413), false, 3), RoreDedQueueControl::BatchOutcome::keep);
    EXPECT_EQ(control.limits().cap, 1);
    EXPECT_FALSE(log.contains("[RoreDed] Queue: dropping singleton batch after HTTP 413"));
}

// A 413 sets no pause, so the next flush may send immediately. The cap of 4 becomes 2 and the
// retry carries the two oldest records.
TEST_F(RoreDedQueueTest, APayloadTooLargeBatchIsSentAgainSmallerAtOnce)
{
    // Well above the four records added, so that adding them starts no upload and only the
    // explicit flushes do.
    config->flushAt = 100;
    auto queue = makeQueue(uploads.endpoint(4, 100));
    queue->start(true, true);
    addRecords(*queue, 4);
    queue->flush();
    ScriptedUploads::Upload whole = uploads.next();
    EXPECT_EQ(whole.records.size(), 4u);
    whole.completion(status(413));
    ASSERT_TRUE(log.waitFor("[RoreDed] Queue: HTTP 413, halved batch cap to 2"));
    EXPECT_FALSE(queue->control().pauseReason());
    queue->flush();
    ScriptedUploads::Upload half = uploads.next();
    EXPECT_EQ(half.records, (std::vector<std::string>{"r0", "r1"}));
    half.completion(status(200));
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    // The 200 removes the two records that were sent; the other two wait for a later flush.
    EXPECT_EQ(queue->depth(), 2);
}

// Stored records that cannot be decoded must not block the queue. They are left out of the upload
// but removed with the batch they were read in.
TEST_F(RoreDedQueueTest, UndecodableRecordsLeaveWithTheirBatchAndAloneSendNothing)
{
    auto queue = makeQueue(uploads.endpoint());
    queue->start(true, true);
    ASSERT_TRUE(queue->add("undecodable"));
    ASSERT_TRUE(queue->add("undecodable"));
    queue->flush();
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    EXPECT_EQ(queue->depth(), 0);
    // With nothing left to send, the batch completes without calling the endpoint.
    EXPECT_EQ(uploads.waiting(), 0u);

    log.clear();
    ASSERT_TRUE(queue->add("undecodable"));
    ASSERT_TRUE(queue->add("good"));
    ASSERT_TRUE(queue->add("undecodable"));
    queue->flush();
    ScriptedUploads::Upload upload = uploads.next();
    EXPECT_EQ(upload.records, std::vector<std::string>{"good"});
    // Three records were read but only one was sent, so this 413 counts as one for a single
    // record: it is dropped, and the two undecodable ones leave with it. Counted as three, the
    // batch would be kept and halved.
    upload.completion(status(413));
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    EXPECT_TRUE(log.contains("[RoreDed] Queue: dropping singleton batch after HTTP 413"));
    EXPECT_EQ(queue->depth(), 0);
    // A record that cannot be turned into data is refused when it is added, so it never reaches
    // the storage.
    EXPECT_FALSE(queue->add("unserialisable"));
    EXPECT_TRUE(log.contains("[RoreDed] Tried to queue unserialisable record"));
}

// While an upload is unanswered a second flush is turned away. Otherwise it would read the same
// three records from the storage and send them twice.
TEST_F(RoreDedQueueTest, OneBatchAtATime)
{
    auto queue = makeQueue(uploads.endpoint());
    queue->start(true, true);
    addRecords(*queue, 3);
    queue->flush();
    ScriptedUploads::Upload upload = uploads.next();
    queue->flush();
    // Waiting for the message shows that the second flush was handled, which gives the zero below
    // its meaning.
    ASSERT_TRUE(log.waitFor("[RoreDed] Already flushing"));
    EXPECT_EQ(uploads.waiting(), 0u);
    upload.completion(status(200));
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    EXPECT_EQ(queue->depth(), 0);
}

// Two triggers are checked one after the other: the third stored record starts an upload at once,
// and a lone record goes out when the five-second timer fires.
TEST_F(RoreDedQueueTest, TheDepthThresholdAndTheTimerFlush)
{
    config->flushIntervalSeconds = 5;
    auto queue = makeQueue(uploads.endpoint(50, 3));
    queue->start(true, false);
    // The timer is created on the main loop, so the loop has to run once before its interval can
    // start to count.
    loop->runUntilIdle();
    addRecords(*queue, 2);
    EXPECT_EQ(uploads.waiting(), 0u);
    ASSERT_TRUE(queue->add("third"));
    ScriptedUploads::Upload byDepth = uploads.next();
    EXPECT_EQ(byDepth.records.size(), 3u);
    byDepth.completion(status(200));
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));

    ASSERT_TRUE(queue->add("late"));
    // Four of the five seconds pass without an upload; the one second below completes the
    // interval.
    loop->advance(std::chrono::seconds(4));
    EXPECT_EQ(uploads.waiting(), 0u);
    loop->advance(std::chrono::seconds(1));
    EXPECT_EQ(uploads.next().records, std::vector<std::string>{"late"});
}

// start() only posts the creation of the timer to the main loop. A stop() that comes before the
// loop runs has to cancel that pending work too, or a stopped queue would go on flushing every
// second.
TEST_F(RoreDedQueueTest, StopBeforeTheTimerExistsPreventsIt)
{
    config->flushIntervalSeconds = 1;
    auto queue = makeQueue(uploads.endpoint());
    queue->start(true, false);
    queue->stop();
    ASSERT_TRUE(queue->add("kept"));
    loop->runUntilIdle();
    // Five intervals of one second, so a timer that was created after all would have fired by now.
    loop->advance(std::chrono::seconds(5));
    EXPECT_EQ(uploads.waiting(), 0u);
    EXPECT_EQ(queue->depth(), 1);
}

// The cap counts accepted records per window of ten seconds: 500 pass and the next two are
// refused. The queue is never started, so no upload plays a part.
TEST_F(RoreDedQueueTest, TheRateCapRefusesRecordsForTheRestOfItsWindow)
{
    auto queue = makeQueue(uploads.endpoint(50, 1000, 500));
    for (int index = 0; index < 500; ++index)
        ASSERT_TRUE(queue->add("r"));
    EXPECT_FALSE(queue->add("r"));
    EXPECT_FALSE(queue->add("r"));
    // Two records were refused but the message appears once, which keeps a flood of records from
    // flooding the log as well.
    EXPECT_EQ(log.count("[RoreDed] Queue rate cap exceeded (500 per 10.0s), dropping records this window"), 1u);
    // Exactly ten seconds already open the next window.
    clock->advance(std::chrono::seconds(10));
    EXPECT_TRUE(queue->add("r"));
    // The record above used one place in the current window. All 500 below can pass only if the
    // backward step opens a fresh window; kept open, it would refuse the last one.
    clock->advance(-std::chrono::seconds(60));
    for (int index = 0; index < 500; ++index)
        ASSERT_TRUE(queue->add("r")) << "a clock that went back starts a new window";
}

// Adding to a full queue removes one record and stores one, so the depth stays at 5 and does not
// rise. The threshold check must still run in that case, or a full queue would never flush through
// adding.
TEST_F(RoreDedQueueTest, AFullQueueDropsItsOldestRecordAndStillFlushesAtTheThreshold)
{
    config->maxQueueSize = 5;
    auto queue = makeQueue(uploads.endpoint(50, 5));
    queue->start(true, true);
    addRecords(*queue, 5);
    // The fifth add reached the threshold and started this upload. Its 503 keeps all five records
    // and leaves the queue full.
    uploads.next().completion(status(503));
    ASSERT_TRUE(log.waitFor("[RoreDed] Pausing queue consumption for 1.0 seconds due to 1 API failure(s)."));
    // Outlasts the pause of one second, so the next add is free to start an upload.
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(queue->add("sixth"));
    EXPECT_TRUE(log.contains("[RoreDed] Queue is full, dropping oldest record"));
    EXPECT_EQ(queue->depth(), 5);
    EXPECT_EQ(uploads.next().records, (std::vector<std::string>{"r1", "r2", "r3", "r4", "sixth"}));
}

// Takes the queue through no network, cellular, wifi and none again while the configuration allows
// wifi only. Cellular is a working connection but still keeps the queue paused, with a reason of
// its own.
TEST_F(RoreDedQueueTest, TheNetworkPausesAndResumesTheQueue)
{
    NotificationCenter center;
    ScriptedNetwork network(ScriptedNetwork::none);
    auto monitor = network.makeMonitor(loop, center);
    config->dataMode = RoreDedConfig::RoreDedDataMode::wifi;
    auto queue = makeQueue(uploads.endpoint(), monitor);
    queue->start(false, true);
    // Delivers the monitor's first announcement; until the loop has run the queue has not heard
    // that the network is missing.
    loop->runUntilIdle();
    addRecords(*queue, 1);
    queue->flush();
    EXPECT_TRUE(log.contains("[RoreDed] The queue is paused due to the reachability check"));

    network.change(ScriptedNetwork::cellular);
    EXPECT_TRUE(pumpUntil([&] { return log.contains("[RoreDed] Queue is paused because its not in WiFi mode"); }));
    EXPECT_EQ(uploads.waiting(), 0u);

    network.change(ScriptedNetwork::wifi);
    // No flush is called here: the change to wifi has to resume the queue and send the waiting
    // record by itself.
    EXPECT_TRUE(pumpUntil([&] { return uploads.waiting() > 0; }));
    ScriptedUploads::Upload upload = uploads.next();
    EXPECT_EQ(upload.records, std::vector<std::string>{"r0"});
    upload.completion(status(200));
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));

    network.change(ScriptedNetwork::none);
    EXPECT_TRUE(pumpUntil([&] { return queue->control().pauseReason().has_value(); }));
    EXPECT_EQ(queue->control().pauseReason(), "paused due to the reachability check");
}

// Without a working monitor no announcement could ever lift a pause, so the queue has to stay open
// and report the error, even though the scripted network is down.
TEST_F(RoreDedQueueTest, AMonitorThatCannotStartLeavesTheQueueUnpaused)
{
    NotificationCenter center;
    ScriptedNetwork network(ScriptedNetwork::none);
    auto monitor = network.makeMonitor(loop, center, EPERM);
    auto queue = makeQueue(uploads.endpoint(), monitor);
    queue->start(false, true);
    EXPECT_FALSE(queue->control().pauseReason());
    bool said = false;
    // Only the start of the line is compared, because the reason that follows it is not fixed by
    // this test.
    for (const std::string& line : log.lines())
        said = said || line.starts_with("[RoreDed] Error: Unable to monitor network reachability: ");
    EXPECT_TRUE(said);
}

// The answer to an upload may arrive after its records were cleared and others were added. It must
// remove exactly the records it was sent with; removing the two oldest instead would delete
// "after0", which was never uploaded.
TEST_F(RoreDedQueueTest, ClearDropsTheStoredRecordsWhileABatchInFlightFinishesWithoutTouchingNewOnes)
{
    // A cap of 2 leaves three of the five records out of the batch, and the threshold of 100 keeps
    // the adds from flushing.
    auto queue = makeQueue(uploads.endpoint(2, 100));
    queue->start(true, true);
    addRecords(*queue, 5);
    queue->flush();
    ScriptedUploads::Upload inFlight = uploads.next();
    EXPECT_EQ(inFlight.records, (std::vector<std::string>{"r0", "r1"}));

    queue->clear();
    EXPECT_EQ(queue->depth(), 0);
    // The folder itself has to survive the clear: is_empty throws for a path that does not exist.
    EXPECT_TRUE(std::filesystem::is_empty(RoreDedStorage(*config).url(StorageKey::queue)));
    addRecords(*queue, 1, "after");
    inFlight.completion(status(200));
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    EXPECT_EQ(queue->depth(), 1) << "the answer removes only its own batch";

    queue->flush();
    EXPECT_EQ(uploads.next().records, std::vector<std::string>{"after0"});
}

} // namespace

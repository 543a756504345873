/*
 * Checks the two places a replay event can wait in: a buffer that is held back from upload, and
 * the queue that is sent. On each add the delegate's answer picks the place, and migrating moves
 * the buffered events over to the queue. The tests compare the reported depths with the files on
 * disk, and uploads go over HTTPS to a local test server, so a completed flush can be checked by
 * the request it made. Flushes are explicit and, while the delegate is buffering, suppressed.
 */
#include "RoreDed/Queue/RoreDedReplayQueue.h"

#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/Http/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Tests flip buffering to choose where the next event goes, and read buffered to see how many
// times the queue reported a stored event.
class Delegate final : public RoreDedReplayBufferDelegate {
public:
    bool isBuffering() const override { return buffering; }
    void replayQueueDidBuffer(RoreDedReplayQueue&) override { ++buffered; }

    bool buffering = true;
    int buffered = 0;
};

// Each call makes a new identifier, by which the migration test tells the events apart and would
// notice a lost or doubled one.
std::shared_ptr<RoreDedEvent> snapshotEvent()
{
    return std::make_shared<RoreDedEvent>("$snapshot", "user-1", RoreDedProperties{{"$session_id", "s1"}},
                                          std::chrono::system_clock::now(), RoreDedUUID::v7());
}

class RoreDedReplayQueueTest : public StorageEnvironment {
protected:
    // The queue is built without a reachability monitor and on the fixture's storage, so folder()
    // points at the files it writes. It is returned already started.
    std::unique_ptr<RoreDedReplayQueue> makeQueue()
    {
        auto queue = std::make_unique<RoreDedReplayQueue>(config, storage(), std::make_shared<RoreDedApi>(config),
                                                          nullptr, loop, clock);
        queue->start(true, true);
        return queue;
    }

    RoreDedStorage storage() const { return RoreDedStorage(*config); }
    // A storage made from the same config resolves to the same folders, so the tests can look at
    // the files without asking the queue.
    fs::path folder(StorageKey key) const { return RoreDedStorage(*config).url(key); }

    // Has to stand above config, whose initialiser uses the server.
    HttpsTestServer server;
    std::shared_ptr<RoreDedConfig> config = configForServer(server);
    std::shared_ptr<roreded::ManualClock> clock
        = std::make_shared<roreded::ManualClock>(std::chrono::system_clock::now());
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>(clock);
};

TEST_F(RoreDedReplayQueueTest, WithoutADelegateSnapshotsAreQueuedAndUploaded)
{
    LogCapture log;
    // A file left by an earlier run is planted before the queue exists. It must be gone once the
    // queue is made, so that old events are not mixed with those of the new session.
    fs::create_directories(folder(StorageKey::replayBufferQueue));
    std::ofstream(folder(StorageKey::replayBufferQueue) / "left-over") << "{}";
    auto queue = makeQueue();
    EXPECT_EQ(filesIn(folder(StorageKey::replayBufferQueue)), 0u) << "the buffer starts empty";

    ASSERT_TRUE(queue->add(snapshotEvent()));
    EXPECT_EQ(filesIn(folder(StorageKey::replayQeueue)), 1u);
    queue->flush();
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    // One event in one flush makes a single request, sent to the snapshot path.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/s/");
    EXPECT_TRUE(log.contains("[RoreDed] Queued snapshot. Depth: 1"));
}

// While the delegate buffers, events go to the buffer alone and the queue's depth stays at zero. A
// flush is turned away with a message, so nothing leaves before the decision to keep the
// recording.
TEST_F(RoreDedReplayQueueTest, ABufferingDelegateParksEventsAndHoldsBackFlushes)
{
    LogCapture log;
    auto queue = makeQueue();
    auto delegate = std::make_shared<Delegate>();
    queue->setBufferDelegate(delegate);

    ASSERT_TRUE(queue->add(snapshotEvent()));
    ASSERT_TRUE(queue->add(snapshotEvent()));
    EXPECT_EQ(delegate->buffered, 2);
    EXPECT_EQ(queue->bufferDepth(), 2);
    EXPECT_EQ(queue->depth(), 0);
    EXPECT_TRUE(log.contains("[RoreDed] Buffered replay event '$snapshot'. Buffer depth: 2"));
    queue->flush();
    EXPECT_TRUE(log.contains("[RoreDed] Replay queue flush suppressed — still buffering"));

    // The end of buffering affects new events only: the third goes to the queue, while the two
    // already parked stay put until they are migrated.
    delegate->buffering = false;
    ASSERT_TRUE(queue->add(snapshotEvent()));
    EXPECT_EQ(queue->depth(), 1);
    EXPECT_EQ(queue->bufferDepth(), 2);
    // The test gives up its reference to the delegate. The next add has to go to the queue, as it
    // does when no delegate was ever set.
    delegate.reset();
    ASSERT_TRUE(queue->add(snapshotEvent())) << "a released delegate buffers nothing";
    EXPECT_EQ(queue->depth(), 2);
}

TEST_F(RoreDedReplayQueueTest, AFailedBufferWriteIsAFailureNotABufferedEvent)
{
    LogCapture log;
    auto queue = makeQueue();
    auto delegate = std::make_shared<Delegate>();
    queue->setBufferDelegate(delegate);
    // A plain file takes the folder's place, so any write below that path fails. This comes after
    // makeQueue(), which empties the buffer when it sets the queue up.
    fs::remove_all(folder(StorageKey::replayBufferQueue));
    std::ofstream(folder(StorageKey::replayBufferQueue)) << "not a folder";

    EXPECT_FALSE(queue->add(snapshotEvent()));
    // The delegate may act on the number of buffered events, so it must not hear of one that was
    // never stored.
    EXPECT_EQ(delegate->buffered, 0);
    EXPECT_EQ(queue->bufferDepth(), 0);
    bool reported = false;
    for (const std::string& line : log.lines()) {
        reported = reported || line.starts_with("[RoreDed] Could not write replay buffer file ");
        EXPECT_FALSE(line.starts_with("[RoreDed] Buffered replay event")) << line;
    }
    EXPECT_TRUE(reported);
}

// Three events are buffered, a fourth goes straight to the queue, and the migration brings all
// four together. The upload is then compared with the events made, by identifier.
TEST_F(RoreDedReplayQueueTest, MigratingTheBufferQueuesEveryBufferedEventOnceForUpload)
{
    LogCapture log;
    auto queue = makeQueue();
    auto delegate = std::make_shared<Delegate>();
    queue->setBufferDelegate(delegate);
    // An empty buffer has no duration at all, which is not the same as a duration of zero.
    EXPECT_EQ(queue->bufferDuration(), std::nullopt);
    std::vector<std::shared_ptr<RoreDedEvent>> events{snapshotEvent(), snapshotEvent(), snapshotEvent()};
    queue->add(events[0]);
    // Real time has to pass here: the fixture's manual clock stands still during this test, yet
    // the duration is expected to grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue->add(events[1]);
    queue->add(events[2]);
    ASSERT_TRUE(queue->bufferDuration());
    // Just under the 30 ms slept, which leaves room for times kept in whole milliseconds. The
    // upper bound is loose, so a slow machine does not fail the test.
    EXPECT_GE(*queue->bufferDuration(), 0.029);
    EXPECT_LT(*queue->bufferDuration(), 10.0);

    // Needed twice: it sends the next event to the queue, and it lets the later flush through.
    delegate->buffering = false;
    auto queued = snapshotEvent();
    queue->add(queued);
    EXPECT_EQ(queue->migrateBufferToQueue(), 3);
    EXPECT_EQ(queue->bufferDepth(), 0);
    EXPECT_EQ(queue->bufferDuration(), std::nullopt);
    EXPECT_EQ(filesIn(folder(StorageKey::replayBufferQueue)), 0u);
    // Three migrated events and the one queued directly.
    EXPECT_EQ(queue->depth(), 4);
    EXPECT_EQ(filesIn(folder(StorageKey::replayQeueue)), 4u);
    // A repeated migration finds nothing, so no event can enter the queue a second time.
    EXPECT_EQ(queue->migrateBufferToQueue(), 0);

    queue->flush();
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    ASSERT_EQ(server.requestCount(), 1u);
    // The snapshot endpoint's body is a JSON array of the events.
    nlohmann::json body = nlohmann::json::parse(server.requests()[0].body, nullptr, false);
    // Parsing was told not to throw, so a body that is not valid JSON shows up here as a value
    // that is no array.
    ASSERT_TRUE(body.is_array());
    // A multiset keeps duplicates, so an event sent twice makes the comparison fail. The order of
    // sending is not compared.
    std::multiset<std::string> sent;
    for (const nlohmann::json& event : body)
        sent.insert(event.value("uuid", ""));
    events.push_back(queued);
    std::multiset<std::string> made;
    for (const auto& event : events)
        made.insert(event->uuid.toString());
    EXPECT_EQ(sent, made);
}

// clearBuffer() removes the parked events and leaves the queued one, whereas clear() empties both.
// Files are counted along with the depths, so a count reset without deleting its files would be
// noticed.
TEST_F(RoreDedReplayQueueTest, ClearingDropsTheBufferAloneOrEverything)
{
    auto queue = makeQueue();
    auto delegate = std::make_shared<Delegate>();
    queue->setBufferDelegate(delegate);
    queue->add(snapshotEvent());
    queue->add(snapshotEvent());
    delegate->buffering = false;
    queue->add(snapshotEvent());

    queue->clearBuffer();
    EXPECT_EQ(queue->bufferDepth(), 0);
    EXPECT_EQ(filesIn(folder(StorageKey::replayBufferQueue)), 0u);
    EXPECT_EQ(queue->depth(), 1);

    // Refills the buffer, so that clear() has something to remove in both places.
    delegate->buffering = true;
    queue->add(snapshotEvent());
    queue->clear();
    EXPECT_EQ(queue->bufferDepth(), 0);
    EXPECT_EQ(queue->depth(), 0);
    EXPECT_EQ(filesIn(folder(StorageKey::replayBufferQueue)), 0u);
    EXPECT_EQ(filesIn(folder(StorageKey::replayQeueue)), 0u);
}

} // namespace

#include "RoreDed/Queue/RoreDedReplayQueue.h"

#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/Http/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

class Delegate final : public RoreDedReplayBufferDelegate {
public:
    bool isBuffering() const override { return buffering; }
    void replayQueueDidBuffer(RoreDedReplayQueue&) override { ++buffered; }

    bool buffering = true;
    int buffered = 0;
};

std::shared_ptr<RoreDedEvent> snapshotEvent()
{
    return std::make_shared<RoreDedEvent>("$snapshot", "user-1", RoreDedProperties{{"$session_id", "s1"}},
                                          std::chrono::system_clock::now(), RoreDedUUID::v7());
}

size_t filesIn(const fs::path& folder)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class RoreDedReplayQueueTest : public StorageEnvironment {
protected:
    std::unique_ptr<RoreDedReplayQueue> makeQueue()
    {
        auto queue = std::make_unique<RoreDedReplayQueue>(config, storage(), std::make_shared<RoreDedApi>(config),
                                                          nullptr, loop, clock);
        queue->start(true, true);
        return queue;
    }

    RoreDedStorage storage() const { return RoreDedStorage(*config); }
    fs::path folder(StorageKey key) const { return RoreDedStorage(*config).url(key); }

    HttpsTestServer server;
    std::shared_ptr<RoreDedConfig> config = configForServer(server);
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>(clock);
};

} // namespace

TEST_F(RoreDedReplayQueueTest, WithoutADelegateSnapshotsAreQueuedAndUploaded)
{
    LogCapture log;
    fs::create_directories(folder(StorageKey::replayBufferQueue));
    std::ofstream(folder(StorageKey::replayBufferQueue) / "left-over") << "{}";
    auto queue = makeQueue();
    EXPECT_EQ(filesIn(folder(StorageKey::replayBufferQueue)), 0u) << "the buffer starts empty";

    ASSERT_TRUE(queue->add(snapshotEvent()));
    EXPECT_EQ(filesIn(folder(StorageKey::replayQeueue)), 1u);
    queue->flush();
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/s/");
    EXPECT_TRUE(log.contains("[RoreDed] Queued snapshot. Depth: 1"));
}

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

    delegate->buffering = false;
    ASSERT_TRUE(queue->add(snapshotEvent()));
    EXPECT_EQ(queue->depth(), 1);
    EXPECT_EQ(queue->bufferDepth(), 2);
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
    fs::remove_all(folder(StorageKey::replayBufferQueue));
    std::ofstream(folder(StorageKey::replayBufferQueue)) << "not a folder";

    EXPECT_FALSE(queue->add(snapshotEvent()));
    EXPECT_EQ(delegate->buffered, 0);
    EXPECT_EQ(queue->bufferDepth(), 0);
    bool reported = false;
    for (const std::string& line : log.lines()) {
        reported = reported || line.starts_with("[RoreDed] Could not write replay buffer file ");
        EXPECT_FALSE(line.starts_with("[RoreDed] Buffered replay event")) << line;
    }
    EXPECT_TRUE(reported);
}

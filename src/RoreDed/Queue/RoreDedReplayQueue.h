#pragma once

#include "RoreDed/Queue/RoreDedEventsEndpoints.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/Queue/RoreDedReplayBufferQueue.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <memory>

class RoreDedReplayQueue;

// Decides whether replay events are parked in the buffer instead of being queued for upload.
class RoreDedReplayBufferDelegate {
public:
    virtual ~RoreDedReplayBufferDelegate() = default;
    virtual bool isBuffering() const = 0;
    // Called after each event that was parked.
    virtual void replayQueueDidBuffer(RoreDedReplayQueue& queue) = 0;
};

// The queue of session-replay snapshots: a snapshot upload queue, and a buffer folder that takes the events
// instead while a delegate (held weakly) says so. The delegate is asked anew for every event and every flush.
class RoreDedReplayQueue {
public:
    RoreDedReplayQueue(std::shared_ptr<RoreDedConfig> config, const RoreDedStorage& storage,
                       std::shared_ptr<const RoreDedApi> api, std::shared_ptr<Reachability> reachability,
                       std::shared_ptr<roreded::MainLoop> mainLoop = roreded::MainLoop::shared(),
                       std::shared_ptr<roreded::Clock> clock = roreded::Clock::system());

    void setBufferDelegate(std::weak_ptr<RoreDedReplayBufferDelegate> delegate);

    void start(bool disableReachabilityForTesting, bool disableQueueTimerForTesting);
    void stop();
    // See RoreDedQueue::waitForBatchInFlight.
    bool waitForBatchInFlight(std::chrono::steady_clock::time_point deadline) const
    {
        return m_innerQueue->waitForBatchInFlight(deadline);
    }
    // Parks or queues the event; false when it was stored nowhere.
    bool add(const RoreDedEventRecord& event);
    void flush();

    int64_t depth() const { return m_innerQueue->depth(); }
    int64_t bufferDepth() const { return m_bufferQueue.depth(); }
    // Seconds from the oldest buffered event to the newest; nothing while the buffer is empty.
    std::optional<double> bufferDuration() const { return m_bufferQueue.bufferDuration(); }

    // Moves every buffered event into the snapshot upload queue, to be sent like the events queued there; the
    // queue's own limit applies. Returns how many were moved.
    int64_t migrateBufferToQueue();
    // Drops the buffered events.
    void clearBuffer();
    // Drops the buffered events and those waiting for upload.
    void clear();

private:
    std::shared_ptr<RoreDedReplayBufferDelegate> bufferingDelegate() const;

    // Moving and clearing the buffer's files run here, one at a time, so neither sees the other's half-done work.
    SerialQueue m_bufferIOQueue;
    std::shared_ptr<RoreDedQueue<RoreDedEventRecord>> m_innerQueue;
    RoreDedReplayBufferQueue m_bufferQueue;
    mutable roreded::GatedMutex m_delegateLock;
    std::weak_ptr<RoreDedReplayBufferDelegate> m_bufferDelegate;
};

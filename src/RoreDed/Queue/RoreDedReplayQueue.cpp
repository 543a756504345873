/*
 * Sends each replay event to one of two places: the buffer while a live delegate reports that it
 * is buffering, otherwise the upload queue. Buffered events enter the upload queue through
 * migrateBufferToQueue, which asks for no flush itself. The delegate is held weakly, so once it is
 * gone adds and flushes go straight to the inner queue.
 */
#include "RoreDed/Queue/RoreDedReplayQueue.h"

RoreDedReplayQueue::RoreDedReplayQueue(std::shared_ptr<RoreDedConfig> config, const RoreDedStorage& storage,
                                       std::shared_ptr<const RoreDedApi> api,
                                       std::shared_ptr<Reachability> reachability,
                                       std::shared_ptr<roreded::MainLoop> mainLoop,
                                       std::shared_ptr<roreded::Clock> clock)
    : m_bufferIOQueue("com.roreded.replayBufferIOQueue"),
      m_innerQueue(
          RoreDedQueue<RoreDedEventRecord>::make(std::move(config), storage, QueueEndpoints::snapshot(std::move(api)),
                                                 std::move(reachability), std::move(mainLoop), std::move(clock))),
      m_bufferQueue(storage.folder(), storage.url(StorageKey::replayBufferQueue))
{
}

void RoreDedReplayQueue::setBufferDelegate(std::weak_ptr<RoreDedReplayBufferDelegate> delegate)
{
    std::lock_guard lock(m_delegateLock);
    m_bufferDelegate = std::move(delegate);
}

std::shared_ptr<RoreDedReplayBufferDelegate> RoreDedReplayQueue::bufferingDelegate() const
{
    std::shared_ptr<RoreDedReplayBufferDelegate> delegate;
    {
        std::lock_guard lock(m_delegateLock);
        delegate = m_bufferDelegate.lock();
    }
    // Asked after the lock is released, so a delegate that calls setBufferDelegate from
    // isBuffering does not deadlock. The shared pointer keeps it alive through the call.
    return delegate && delegate->isBuffering() ? delegate : nullptr;
}

void RoreDedReplayQueue::start(bool disableReachabilityForTesting, bool disableQueueTimerForTesting)
{
    m_innerQueue->start(disableReachabilityForTesting, disableQueueTimerForTesting);
}

void RoreDedReplayQueue::stop()
{
    m_innerQueue->stop();
}

bool RoreDedReplayQueue::add(const RoreDedEventRecord& event)
{
    std::shared_ptr<RoreDedReplayBufferDelegate> delegate = bufferingDelegate();
    if (!delegate)
        return m_innerQueue->add(event);
    // A write that failed has lost the event: saying it was buffered would hide that.
    if (!m_bufferQueue.add(event->jsonData()))
        return false;
    roreDedLog("Buffered replay event '" + event->event + "'. Buffer depth: " + std::to_string(m_bufferQueue.depth()));
    // Runs on the adding thread, after the event is stored and with no delegate lock held.
    delegate->replayQueueDidBuffer(*this);
    return true;
}

void RoreDedReplayQueue::flush()
{
    // Covers only flushes asked for here. The inner queue's timer and threshold flushes bypass
    // this check, but buffered events lie in another folder.
    if (bufferingDelegate()) {
        roreDedLog("Replay queue flush suppressed — still buffering");
        return;
    }
    m_innerQueue->flush();
}

int64_t RoreDedReplayQueue::migrateBufferToQueue()
{
    int64_t moved = 0;
    // Shares a serial queue with clearBuffer, so one file is never being moved and deleted at
    // once.
    m_bufferIOQueue.sync([&] { moved = m_bufferQueue.migrateAll(m_innerQueue->fileQueue()); });
    return moved;
}

void RoreDedReplayQueue::clearBuffer()
{
    m_bufferIOQueue.sync([&] { m_bufferQueue.clear(); });
}

void RoreDedReplayQueue::clear()
{
    // The buffer goes first: in the other order, a migration between the two steps could move
    // events into a queue already cleared.
    clearBuffer();
    m_innerQueue->clear();
}

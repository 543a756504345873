/*
 * Keeps posted calls in a mutex-guarded first-in, first-out deque until the owning thread pumps
 * them with runPending() or runNext(). Both get their work from takeNext(), which releases the
 * lock before the call runs, so running work can itself post more.
 */
#include "Platform/Desktop/ManualMainQueue.h"

#include <future>

ManualMainQueue::ManualMainQueue()
    : m_mainThread(std::this_thread::get_id())
{
}

ManualMainQueue::~ManualMainQueue() = default;

void ManualMainQueue::post(Work work)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(work));
    }
    m_arrived.notify_all();
}

bool ManualMainQueue::postAndWait(Work work)
{
    if (isMainThread()) {
        work();
        return true;
    }
    std::promise<void> finished;
    std::future<void> finishedFuture = finished.get_future();
    // The captured references stay valid while this thread waits below. That wait has no timeout:
    // it lasts until the main thread pumps this call.
    post([&work, &finished] {
        work();
        finished.set_value();
    });
    finishedFuture.wait();
    return true;
}

bool ManualMainQueue::isMainThread() const
{
    return std::this_thread::get_id() == m_mainThread;
}

std::size_t ManualMainQueue::pendingCount() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

bool ManualMainQueue::waitUntilPending(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_pending.size() >= count; });
}

std::size_t ManualMainQueue::runPending()
{
    std::size_t ran = 0;
    Work work;
    // A zero timeout ends the loop once the deque is empty; work that keeps reposting itself keeps
    // it going.
    while (takeNext(work, std::chrono::milliseconds(0))) {
        work();
        ++ran;
    }
    return ran;
}

bool ManualMainQueue::runNext(std::chrono::milliseconds timeout)
{
    Work work;
    if (!takeNext(work, timeout))
        return false;
    work();
    return true;
}

bool ManualMainQueue::takeNext(Work& work, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The condition is tested before any waiting, so even a zero timeout takes a call already
    // queued.
    if (!m_arrived.wait_for(lock, timeout, [this] { return !m_pending.empty(); }))
        return false;
    work = std::move(m_pending.front());
    m_pending.pop_front();
    return true;
}

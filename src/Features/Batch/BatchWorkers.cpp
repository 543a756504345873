#include "Features/Batch/BatchWorkers.h"

#include <system_error>
#include <thread>

BatchWorkers::~BatchWorkers()
{
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [this] { return m_running == 0; });
}

BatchWorkers& BatchWorkers::shared()
{
    static auto* workers = new BatchWorkers;
    return *workers;
}

bool BatchWorkers::start(std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    if (m_stopRequested)
        return false;
    try {
        std::thread([this, work = std::move(work)]() mutable {
            work();
            work = nullptr;
            std::lock_guard ended(m_mutex);
            --m_running;
            m_ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false; // no thread to be had: the run does not happen, and its files stay queued
    }
    // Counted under the same lock the thread needs to end, so the count never goes below zero.
    ++m_running;
    return true;
}

bool BatchWorkers::stopRequested() const
{
    std::lock_guard lock(m_mutex);
    return m_stopRequested;
}

void BatchWorkers::requestStop()
{
    std::lock_guard lock(m_mutex);
    m_stopRequested = true;
}

std::size_t BatchWorkers::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

bool BatchWorkers::waitUntilIdle(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [this] { return m_running == 0; });
}

bool BatchWorkers::stopAndWait(std::chrono::milliseconds limit)
{
    requestStop();
    return waitUntilIdle(limit);
}

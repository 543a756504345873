#pragma once

#include "Platform/Desktop/MainQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// A main queue that runs nothing by itself: the thread that created it is its main thread and runs the posted
// work only when it pumps. Tests use it to decide exactly when background results reach the "main thread".
class ManualMainQueue final : public MainQueue {
public:
    ManualMainQueue();
    ~ManualMainQueue() override;

    void post(Work work) override;
    bool postAndWait(Work work) override;
    bool isMainThread() const override;

    // Number of calls waiting to run.
    std::size_t pendingCount() const;

    // Waits up to `timeout`, without running anything, until at least `count` calls are waiting.
    bool waitUntilPending(std::size_t count, std::chrono::milliseconds timeout);

    // Runs the calls that are waiting now, in posting order, including calls they post themselves. Main thread only.
    std::size_t runPending();

    // Waits up to `timeout` for a call to arrive, then runs exactly one. False when none came. Main thread only.
    bool runNext(std::chrono::milliseconds timeout);

    // Runs calls as they arrive until `done()` holds or `timeout` passes; returns `done()`. Main thread only.
    template <typename Predicate>
    bool pumpUntil(Predicate done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            runNext(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        }
        return true;
    }

private:
    bool takeNext(Work& work, std::chrono::milliseconds timeout);

    const std::thread::id m_mainThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Work> m_pending;
};

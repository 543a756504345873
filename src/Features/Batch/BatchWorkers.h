#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

// The background threads of the conversion batches, one per run. A run asks `stopRequested()` before each file;
// when the application quits it asks every run to stop and waits, for a limited time, until they have ended, so
// that no run goes on converting, or reaching the store and the desktop services, while the process tears down.
class BatchWorkers {
public:
    BatchWorkers() = default;
    BatchWorkers(const BatchWorkers&) = delete;
    BatchWorkers& operator=(const BatchWorkers&) = delete;
    // Waits for the runs still going: a thread must never outlive the set that counts it.
    ~BatchWorkers();

    // The application's runs. Never destroyed, so a run that outlasts the wait at quit still finds it.
    static BatchWorkers& shared();

    // Starts `work` on a thread of its own and returns at once. Once stopping was asked for, starts nothing and
    // returns false. The work is destroyed on its thread before the run counts as ended.
    bool start(std::function<void()> work);

    // Asked by the runs between files. Safe from any thread.
    bool stopRequested() const;
    void requestStop();

    // The runs that have not ended yet.
    std::size_t running() const;

    // Waits up to `limit` until no run is going; true when none is.
    bool waitUntilIdle(std::chrono::milliseconds limit);

    // Quitting: asks every run to stop after the file it is converting and waits up to `limit` for them all.
    bool stopAndWait(std::chrono::milliseconds limit);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    std::size_t m_running = 0;
    bool m_stopRequested = false;
};

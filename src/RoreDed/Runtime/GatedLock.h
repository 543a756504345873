#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace roreded {

// A lock of the client that a host's threads take too (an event bus's, the screen's size): taken only inside a
// hold of the client's fork gate, so that a child forked meanwhile finds it free. False, and not taken, in a child
// where the client is off: the holder then does nothing.
class GatedLock {
public:
    explicit GatedLock(std::mutex& mutex);
    ~GatedLock();
    GatedLock(const GatedLock&) = delete;
    GatedLock& operator=(const GatedLock&) = delete;

    explicit operator bool() const { return m_entered; }

    // Lets go of the lock and keeps the hold, for work that needs the hold but not the lock (running subscribers).
    void unlock();

private:
    bool m_entered;
    std::unique_lock<std::mutex> m_lock;
};

// A mutex of the client's own, for std::lock_guard: held only inside a hold of the client's fork gate, so a fork
// waits while any thread has one and a child finds it free. A thread that only waits for one holds nothing, so a
// fork waits for the owner alone. A thread that has one must not wait for another thread that takes one (see the
// client's fork gate).
template<bool Recursive>
class BasicGatedMutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    bool lockedAgain();
    bool tryAcquire();
    void acquireWaitingInside();
    void waitUntilFree();

    std::atomic<int> m_state{0}; // free, locked, or locked and waited for
    std::atomic<std::thread::id> m_owner{};
    unsigned m_depth = 0; // the owner's locks, for a recursive mutex
};

extern template class BasicGatedMutex<false>;
extern template class BasicGatedMutex<true>;
using GatedMutex = BasicGatedMutex<false>;
using GatedRecursiveMutex = BasicGatedMutex<true>;

} // namespace roreded

#pragma once

#include <mutex>

namespace roreded {

// A lock of the client that a host's threads take too (an event bus's, the screen's size): taken only inside a
// pass of the client's fork gate, so that a child forked meanwhile finds it free. False, and not taken, in a child
// where the client is off: the holder then does nothing.
class GatedLock {
public:
    explicit GatedLock(std::mutex& mutex);
    ~GatedLock();
    GatedLock(const GatedLock&) = delete;
    GatedLock& operator=(const GatedLock&) = delete;

    explicit operator bool() const { return m_entered; }

    // Lets go of the lock and keeps the pass, for work that needs the pass but not the lock (running subscribers).
    void unlock();

private:
    bool m_entered;
    std::unique_lock<std::mutex> m_lock;
};

} // namespace roreded

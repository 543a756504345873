/*
 * Ties each mutex to a hold of the fork gate: the gate is entered before the mutex is taken and
 * left after it is released, so a fork that finds the gate free finds the mutex free too.
 * GatedLock wraps a std::mutex and takes nothing when the gate refuses entry, while
 * BasicGatedMutex runs on an atomic state and enters even where the client is off.
 */
#include "RoreDed/Runtime/GatedLock.h"

#include "RoreDed/Runtime/ForkGate.h"

namespace roreded {

GatedLock::GatedLock(std::mutex& mutex) : m_entered(ForkGate::enter())
{
    if (m_entered)
        m_lock = std::unique_lock(mutex);
}

GatedLock::~GatedLock()
{
    // The mutex goes first: leaving the gate before it would let a fork clone it still taken.
    unlock();
    if (m_entered)
        ForkGate::leave();
}

void GatedLock::unlock()
{
    if (m_lock.owns_lock())
        m_lock.unlock();
}

namespace {

constexpr int freeState = 0;
constexpr int lockedState = 1;
constexpr int waitedForState = 2;

} // namespace

template<bool Recursive>
void BasicGatedMutex<Recursive>::lock()
{
    if (lockedAgain())
        return;
    for (;;) {
        bool outermost = ForkGate::enterForLock();
        if (tryAcquire())
            break;
        if (!outermost) {
            // This thread holds the gate already, and a fork waits for it whatever it does.
            acquireWaitingInside();
            break;
        }
        // Waits without holding the gate, so that a fork waits only for the owner.
        ForkGate::leave();
        waitUntilFree();
    }
    if constexpr (Recursive) {
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_depth = 1;
    }
}

template<bool Recursive>
bool BasicGatedMutex<Recursive>::try_lock()
{
    if (lockedAgain())
        return true;
    ForkGate::enterForLock();
    if (!tryAcquire()) {
        ForkGate::leave();
        return false;
    }
    if constexpr (Recursive) {
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_depth = 1;
    }
    return true;
}

template<bool Recursive>
void BasicGatedMutex<Recursive>::unlock()
{
    if constexpr (Recursive) {
        // Every nested lock entered the gate once, so from depth 2 this leaves once and keeps the
        // mutex.
        if (--m_depth > 0) {
            ForkGate::leave();
            return;
        }
        // Cleared before the state is freed, or it could wipe out the next owner's id.
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
    }
    // Every waiter wakes: those outside the gate take it again before they try.
    if (m_state.exchange(freeState, std::memory_order_release) == waitedForState)
        m_state.notify_all();
    ForkGate::leave();
}

template<bool Recursive>
bool BasicGatedMutex<Recursive>::lockedAgain()
{
    if constexpr (Recursive) {
        // Relaxed is enough, since only this thread ever stores its own id.
        if (m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            ForkGate::enterForLock();
            ++m_depth;
            return true;
        }
    }
    return false;
}

template<bool Recursive>
bool BasicGatedMutex<Recursive>::tryAcquire()
{
    int expected = freeState;
    return m_state.compare_exchange_strong(expected, lockedState, std::memory_order_acquire);
}

template<bool Recursive>
void BasicGatedMutex<Recursive>::acquireWaitingInside()
{
    // Taking the lock this way leaves it marked as waited for, since others may still sleep; at
    // worst unlock wakes nobody.
    while (m_state.exchange(waitedForState, std::memory_order_acquire) != freeState)
        m_state.wait(waitedForState, std::memory_order_relaxed);
}

template<bool Recursive>
void BasicGatedMutex<Recursive>::waitUntilFree()
{
    int state = m_state.load(std::memory_order_relaxed);
    while (state != freeState) {
        // Unlock notifies only from the waited-for state, so that is set before sleeping; a failed
        // exchange reloads the state and the loop judges it again.
        if (state == lockedState
            && !m_state.compare_exchange_weak(state, waitedForState, std::memory_order_relaxed))
            continue;
        m_state.wait(waitedForState, std::memory_order_relaxed);
        state = m_state.load(std::memory_order_relaxed);
    }
}

template class BasicGatedMutex<false>;
template class BasicGatedMutex<true>;

} // namespace roreded

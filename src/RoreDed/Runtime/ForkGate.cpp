#include "RoreDed/Runtime/ForkGate.h"

#include "RoreDed/Runtime/RoreDedLog.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

// A fork waits this long at most for the client's code to come to rest: a callback of the client that blocks on
// another thread must not hold a program's fork forever.
constexpr std::chrono::seconds longestForkWait{1};

std::atomic<int> s_gateForksWaiting{0};
std::atomic<int> s_gateHolders{0};
std::atomic<bool> s_gateClientOff{false};
thread_local int t_gateDepth = 0;
// Whether the fork under way found the client at rest; written by the forking thread in its prepare handler.
bool s_gateAtRest = false;

bool enterGate(bool lent)
{
    if (s_gateClientOff.load(std::memory_order_acquire))
        return false;
    if (t_gateDepth > 0) {
        ++t_gateDepth;
        return true;
    }
    for (;;) {
        if (!lent)
            for (int waiting = s_gateForksWaiting.load(); waiting != 0; waiting = s_gateForksWaiting.load())
                s_gateForksWaiting.wait(waiting);
        s_gateHolders.fetch_add(1);
        if (lent || s_gateForksWaiting.load() == 0)
            break;
        if (s_gateHolders.fetch_sub(1) == 1)
            s_gateHolders.notify_all();
    }
    t_gateDepth = 1;
    return true;
}

void leaveGate()
{
    if (--t_gateDepth == 0 && s_gateHolders.fetch_sub(1) == 1)
        s_gateHolders.notify_all();
}

bool waitForGateRest()
{
    if (t_gateDepth > 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + longestForkWait;
    while (s_gateHolders.load() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

} // namespace

ForkGate::Pass::Pass() : m_open(enterGate(false)) {}

ForkGate::Pass::Pass(bool lent) : m_open(enterGate(lent)) {}

ForkGate::Pass ForkGate::Pass::lent()
{
    return Pass(true);
}

ForkGate::Pass::Pass(Pass&& other) noexcept : m_open(std::exchange(other.m_open, false)) {}

ForkGate::Pass::~Pass()
{
    if (m_open)
        leaveGate();
}

// The hooks, in the order they were made, and the fork handlers that run them.
class ForkHooks {
public:
    static ForkHooks& shared()
    {
        // Never destroyed: hooks of objects that outlive static destruction unlink themselves from it.
        static ForkHooks* const hooks = new ForkHooks;
        return *hooks;
    }

    void add(ForkHook* hook)
    {
        std::lock_guard lock(m_lock);
        hook->m_previous = m_last;
        (m_last ? m_last->m_next : m_first) = hook;
        m_last = hook;
    }

    void remove(ForkHook* hook)
    {
        std::lock_guard lock(m_lock);
        (hook->m_previous ? hook->m_previous->m_next : m_first) = hook->m_next;
        (hook->m_next ? hook->m_next->m_previous : m_last) = hook->m_previous;
    }

private:
    ForkHooks() { pthread_atfork(prepare, inParent, inChild); }

    static void prepare()
    {
        s_gateForksWaiting.fetch_add(1);
        bool atRest = waitForGateRest();
        shared().m_lock.lock();
        s_gateAtRest = atRest;
    }

    static void inParent()
    {
        shared().m_lock.unlock();
        s_gateForksWaiting.fetch_sub(1);
        s_gateForksWaiting.notify_all();
    }

    static void inChild()
    {
        // The other threads, and the passes they held or waited for, do not exist here. The hooks run inside a
        // pass, and a thread one of them starts waits until all have run.
        s_gateHolders.store(t_gateDepth > 0 ? 1 : 0);
        s_gateForksWaiting.store(1);
        if (!s_gateAtRest)
            s_gateClientOff.store(true, std::memory_order_release);
        ForkHooks& hooks = shared();
        {
            ForkGate::Pass pass = ForkGate::Pass::lent();
            for (ForkHook* hook = hooks.m_first; hook; hook = hook->m_next)
                hook->m_restart(s_gateAtRest);
        }
        hooks.m_lock.unlock();
        s_gateForksWaiting.store(0);
        s_gateForksWaiting.notify_all();
        if (!s_gateAtRest)
            roreDedLog("This process was forked while the client was busy: the client is off in it, and its "
                       "operations do nothing.");
    }

    std::mutex m_lock;
    ForkHook* m_first = nullptr;
    ForkHook* m_last = nullptr;
};

ForkHook::ForkHook(std::function<void(bool clientWorks)> restart)
    : m_restart(std::move(restart))
{
    ForkHooks::shared().add(this);
}

ForkHook::~ForkHook()
{
    ForkHooks::shared().remove(this);
}

void keepAddressForever(const void* object)
{
    // Only a child's one thread keeps things, in its fork handler.
    static std::vector<const void*>* const kept = new std::vector<const void*>;
    kept->push_back(object);
}

namespace {

// Registered as the library loads, before any client object exists.
[[maybe_unused]] ForkHooks& s_forkHooks = ForkHooks::shared();

} // namespace

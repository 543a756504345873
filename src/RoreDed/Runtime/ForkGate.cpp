#include "RoreDed/Runtime/ForkGate.h"

#include "RoreDed/Runtime/RoreDedLog.h"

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
// Changes whenever a thread waiting to enter may go on: a fork has ended, or a worker's passes are lent now.
std::atomic<unsigned> s_gateChanges{0};
// Set in a child until its fork hooks have run.
std::atomic<bool> s_gateHooksPending{false};
thread_local int t_gateDepth = 0;
thread_local bool t_runningHooks = false;
// Whether the fork under way found the client at rest; written by the forking thread in its prepare handler.
bool s_gateAtRest = false;

void announceGateChange()
{
    s_gateChanges.fetch_add(1);
    s_gateChanges.notify_all();
}

bool isLent(const std::atomic<bool>* lentOnce)
{
    return lentOnce && lentOnce->load();
}

void waitWhileForkWaits(const std::atomic<bool>* lentOnce)
{
    for (;;) {
        // Read before the conditions, so that a change after them ends the wait at once.
        unsigned changes = s_gateChanges.load();
        if (s_gateForksWaiting.load() == 0 || isLent(lentOnce))
            return;
        s_gateChanges.wait(changes);
    }
}

// `lentOnce`: the pass is lent from the moment that flag is set, even while this thread waits.
bool enterGate(bool lent, const std::atomic<bool>* lentOnce = nullptr)
{
    ForkGate::catchUpAfterFork();
    if (s_gateClientOff.load(std::memory_order_acquire))
        return false;
    if (t_gateDepth > 0) {
        ++t_gateDepth;
        return true;
    }
    for (;;) {
        if (!lent)
            waitWhileForkWaits(lentOnce);
        bool passesAFork = lent || isLent(lentOnce);
        s_gateHolders.fetch_add(1);
        if (passesAFork || s_gateForksWaiting.load() == 0)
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

ForkGate::Pass::Pass(bool open) : m_open(open) {}

ForkGate::Pass ForkGate::Pass::lent()
{
    return Pass(enterGate(true));
}

ForkGate::Pass::Pass(Pass&& other) noexcept : m_open(std::exchange(other.m_open, false)) {}

ForkGate::Pass::~Pass()
{
    if (m_open)
        leaveGate();
}

ForkGate::Pass ForkGate::Lender::pass() const
{
    return Pass(enterGate(false, &m_lent));
}

void ForkGate::Lender::lend()
{
    m_lent.store(true);
    announceGateChange();
}

bool ForkGate::enter()
{
    return enterGate(false);
}

void ForkGate::leave()
{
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

    // The first use of the client in a child: the hooks run inside a pass, and any other thread that enters
    // meanwhile (one a hook starts) waits for the lock until all have run.
    void runPending()
    {
        bool clientWorks = true;
        {
            std::lock_guard lock(m_lock);
            if (!s_gateHooksPending.load())
                return;
            clientWorks = !s_gateClientOff.load();
            runRestarts(clientWorks);
        }
        if (!clientWorks)
            roreDedLog("This process was forked while the client was busy: the client is off in it, and its "
                       "operations do nothing.");
    }

private:
    ForkHooks() { pthread_atfork(prepare, inParent, inChild); }

    void runRestarts(bool clientWorks)
    {
        t_runningHooks = true;
        if (t_gateDepth++ == 0)
            s_gateHolders.fetch_add(1);
        for (ForkHook* hook = m_first; hook; hook = hook->m_next)
            if (hook->m_restart)
                hook->m_restart(clientWorks);
        leaveGate();
        t_runningHooks = false;
        s_gateHooksPending.store(false);
    }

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
        announceGateChange();
    }

    static void inChild()
    {
        // The other threads, and the passes they held or waited for, do not exist here. Past letting go of what
        // marks the parent, nothing is done until the child uses the client: one that execs, or never calls it,
        // pays nothing for it.
        s_gateHolders.store(t_gateDepth > 0 ? 1 : 0);
        if (!s_gateAtRest)
            s_gateClientOff.store(true, std::memory_order_release);
        s_gateHooksPending.store(true);
        ForkHooks& hooks = shared();
        for (ForkHook* hook = hooks.m_first; hook; hook = hook->m_next)
            if (hook->m_atFork)
                hook->m_atFork();
        hooks.m_lock.unlock();
        s_gateForksWaiting.store(0);
    }

    std::mutex m_lock;
    ForkHook* m_first = nullptr;
    ForkHook* m_last = nullptr;
};

void ForkGate::catchUpAfterFork()
{
    if (s_gateHooksPending.load(std::memory_order_acquire) && !t_runningHooks)
        ForkHooks::shared().runPending();
}

ForkHook::ForkHook(std::function<void(bool clientWorks)> restart, std::function<void()> atFork)
    : m_restart(std::move(restart))
    , m_atFork(std::move(atFork))
{
    ForkHooks::shared().add(this);
}

ForkHook::~ForkHook()
{
    ForkHooks::shared().remove(this);
}

void keepAddressForever(const void* object)
{
    // Only fork hooks keep things, one after another under the hooks' lock.
    static std::vector<const void*>* const kept = new std::vector<const void*>;
    kept->push_back(object);
}

namespace {

// Registered as the library loads, before any client object exists.
[[maybe_unused]] ForkHooks& s_forkHooks = ForkHooks::shared();

} // namespace

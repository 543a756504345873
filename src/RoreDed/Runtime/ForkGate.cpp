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

// The gate's state, with the hooks' lock: what the fork handlers write after the clone, on one cache line, since
// every page written then is copied for the process that writes it, at a cost each running thread pays.
struct alignas(64) GateState {
    std::atomic<int> forksWaiting{0};
    std::atomic<int> holders{0};
    std::atomic<bool> clientOff{false};
    // Changes whenever a thread waiting to enter may go on: a fork has ended, or a worker's holds are lent now.
    std::atomic<unsigned> changes{0};
    // Set from the moment a fork has found the client at rest (or given up waiting) until it ends: no hold enters
    // then, not even a lent one, so that the fork clones no lock of the client half taken.
    std::atomic<bool> sealed{false};
    // Set in a child until its fork hooks have run.
    std::atomic<bool> hooksPending{false};
    // Whether the fork under way found the client at rest; written by the forking thread in its prepare handler.
    bool atRest = false;
    // Held across a fork, so that the child finds the list of hooks whole.
    std::mutex hooksLock;
};
GateState s_gate;
thread_local int t_gateDepth = 0;
// Passes of this thread: a fork from inside one finds the client busy.
thread_local int t_passDepth = 0;
// The lender whose holds this thread's are (ForkGate::Lender::workHere).
thread_local const std::atomic<bool>* t_lentOnce = nullptr;
thread_local bool t_runningHooks = false;

void announceGateChange()
{
    s_gate.changes.fetch_add(1);
    s_gate.changes.notify_all();
}

bool isLent(const std::atomic<bool>* lentOnce)
{
    return lentOnce && lentOnce->load();
}

void waitWhileForkWaits(const std::atomic<bool>* lentOnce)
{
    for (;;) {
        // Read before the conditions, so that a change after them ends the wait at once.
        unsigned changes = s_gate.changes.load();
        if (s_gate.forksWaiting.load() == 0 || isLent(lentOnce))
            return;
        s_gate.changes.wait(changes);
    }
}

void waitWhileSealed()
{
    for (;;) {
        unsigned changes = s_gate.changes.load();
        if (!s_gate.sealed.load())
            return;
        s_gate.changes.wait(changes);
    }
}

// `lentOnce`: the hold is lent from the moment that flag is set, even while this thread waits. A lent hold passes
// a fork that waits, since the fork waits for a thread that waits for it; once the fork has found the gate free
// (that thread done) it is too late even for a lent hold, which waits for the fork to end like any other.
void holdGate(bool lent, const std::atomic<bool>* lentOnce)
{
    if (t_gateDepth > 0) {
        ++t_gateDepth;
        return;
    }
    if (!lentOnce)
        lentOnce = t_lentOnce;
    for (;;) {
        if (!lent)
            waitWhileForkWaits(lentOnce);
        bool passesAFork = lent || isLent(lentOnce);
        s_gate.holders.fetch_add(1);
        // The fork seals the gate, then looks at the holders; this thread counts itself, then looks at the seal: one
        // of them sees the other.
        if (passesAFork ? !s_gate.sealed.load() : s_gate.forksWaiting.load() == 0)
            break;
        if (s_gate.holders.fetch_sub(1) == 1)
            s_gate.holders.notify_all();
        if (passesAFork)
            waitWhileSealed();
    }
    t_gateDepth = 1;
}

bool enterGate(bool lent, const std::atomic<bool>* lentOnce = nullptr)
{
    ForkGate::catchUpAfterFork();
    if (s_gate.clientOff.load(std::memory_order_acquire))
        return false;
    holdGate(lent, lentOnce);
    return true;
}

void leaveGate()
{
    if (--t_gateDepth == 0 && s_gate.holders.fetch_sub(1) == 1)
        s_gate.holders.notify_all();
}

// Returns with the gate sealed; true when no thread held it then.
bool sealGateAtRest()
{
    if (t_gateDepth > 0 || t_passDepth > 0) {
        s_gate.sealed.store(true);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + longestForkWait;
    for (;;) {
        while (s_gate.holders.load() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                s_gate.sealed.store(true);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        s_gate.sealed.store(true);
        if (s_gate.holders.load() == 0)
            return true;
        // A lent hold entered meanwhile: the fork waits for it too.
        s_gate.sealed.store(false);
        announceGateChange();
    }
}

} // namespace

ForkGate::Pass::Pass()
{
    ForkGate::catchUpAfterFork();
    m_open = !s_gate.clientOff.load(std::memory_order_acquire);
    if (m_open)
        ++t_passDepth;
}

ForkGate::Pass::Pass(Pass&& other) noexcept : m_open(std::exchange(other.m_open, false)) {}

ForkGate::Pass::~Pass()
{
    if (m_open)
        --t_passDepth;
}

ForkGate::Hold::Hold() : m_open(enterGate(false)) {}

ForkGate::Hold::Hold(bool open) : m_open(open) {}

ForkGate::Hold ForkGate::Hold::lent()
{
    return Hold(enterGate(true));
}

ForkGate::Hold::Hold(Hold&& other) noexcept : m_open(std::exchange(other.m_open, false)) {}

ForkGate::Hold::~Hold()
{
    if (m_open)
        leaveGate();
}

ForkGate::Hold ForkGate::Lender::hold() const
{
    return Hold(enterGate(false, &m_lent));
}

void ForkGate::Lender::workHere() const
{
    t_lentOnce = &m_lent;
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

bool ForkGate::enterForLock()
{
    ForkGate::catchUpAfterFork();
    holdGate(false, nullptr);
    return t_gateDepth == 1;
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
        std::lock_guard lock(s_gate.hooksLock);
        hook->m_previous = m_last;
        (m_last ? m_last->m_next : m_first) = hook;
        m_last = hook;
    }

    void remove(ForkHook* hook)
    {
        std::lock_guard lock(s_gate.hooksLock);
        (hook->m_previous ? hook->m_previous->m_next : m_first) = hook->m_next;
        (hook->m_next ? hook->m_next->m_previous : m_last) = hook->m_previous;
    }

    // The first use of the client in a child: the hooks run inside a hold, and any other thread that enters
    // meanwhile (one a hook starts) waits for the lock until all have run.
    void runPending()
    {
        bool clientWorks = true;
        {
            std::lock_guard lock(s_gate.hooksLock);
            if (!s_gate.hooksPending.load())
                return;
            clientWorks = !s_gate.clientOff.load();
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
            s_gate.holders.fetch_add(1);
        for (ForkHook* hook = m_first; hook; hook = hook->m_next)
            if (hook->m_restart)
                hook->m_restart(clientWorks);
        leaveGate();
        t_runningHooks = false;
        s_gate.hooksPending.store(false);
    }

    static void prepare()
    {
        s_gate.forksWaiting.fetch_add(1);
        bool atRest = sealGateAtRest();
        s_gate.hooksLock.lock();
        s_gate.atRest = atRest;
    }

    static void inParent()
    {
        s_gate.hooksLock.unlock();
        s_gate.sealed.store(false);
        s_gate.forksWaiting.fetch_sub(1);
        announceGateChange();
    }

    static void inChild()
    {
        // The other threads, and the holds they had or waited for, do not exist here. Nothing is done until the
        // child uses the client: one that execs, or never calls it, pays nothing for it.
        s_gate.holders.store(t_gateDepth > 0 ? 1 : 0);
        if (!s_gate.atRest)
            s_gate.clientOff.store(true, std::memory_order_release);
        s_gate.hooksPending.store(true);
        s_gate.hooksLock.unlock();
        s_gate.sealed.store(false);
        s_gate.forksWaiting.store(0);
    }

    ForkHook* m_first = nullptr;
    ForkHook* m_last = nullptr;
};

void ForkGate::catchUpAfterFork()
{
    if (s_gate.hooksPending.load(std::memory_order_acquire) && !t_runningHooks)
        ForkHooks::shared().runPending();
}

ForkHook::ForkHook(std::function<void(bool clientWorks)> restart) : m_restart(std::move(restart))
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

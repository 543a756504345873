#pragma once

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

// Keeps the client whole across fork() without exec. A child has only the thread that forked: a lock another
// thread held stays held there for good, a list it was changing stays half changed, and the client's own threads
// are gone. So every lock of the client is a gated one (roreded::GatedMutex, roreded::GatedLock), held only inside
// a hold of this gate, and so is the work of the client's threads that a child could not go on from half done (a
// round of the network thread inside libcurl and the TLS library, an entry of a main loop). A fork waits until no
// thread holds the gate, letting none in meanwhile, and the child starts with every lock of the client free. Work
// between locks (building an event, reading and compressing a batch, waiting for an answer) holds nothing, so a
// fork does not wait for it; what such work leaves half done in a child (a batch that the parent was sending, a
// request it was making) its owner's fork hook forgets there. The hooks give a child state and threads of its own
// the first time it uses the client, so a child that never does (one that execs at once) spends nothing on it. A
// fork from inside the client's code (a callback of the client that forks), or one that waits longer than a
// second, turns the client off in the child instead: it says so once (with debug on) and every operation does
// nothing there.
class ForkGate {
public:
    // Marks the client's code on this thread (an operation of the facade, a task). False in a child where the
    // client is off: the holder must then do nothing. Holds no fork back.
    class Pass {
    public:
        Pass();
        ~Pass();
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        explicit operator bool() const { return m_open; }

    private:
        bool m_open = false;
    };

    // Holds a fork back until it ends. Entered on construction; waits while a fork is under way. False in a child
    // where the client is off: the holder must then do nothing. Holds nest on one thread, with gated locks too. A
    // thread that holds the gate must not wait for another thread that needs it, unless that thread's holds are
    // lent (below).
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // For work that a thread holding the gate may wait for (a task run for a synchronous caller): enters even
        // while a fork waits, which then waits for it as for its caller. Once the fork has found the gate free, it
        // waits for the fork to end like any other hold.
        static Hold lent();

        explicit operator bool() const { return m_open; }

    private:
        friend class ForkGate;
        explicit Hold(bool open);

        bool m_open = false;
    };

    // The holds of a worker thread that its owner may come to wait for while holding the gate (joining it as the
    // owner is destroyed): from the moment the owner waits, they are lent, so that the owner and a fork never
    // wait for each other (see Hold::lent).
    class Lender {
    public:
        Hold hold() const;
        // Every hold and gated lock of the calling thread from now on is one of this lender's: for a thread that
        // works for it alone and ends before it.
        void workHere() const;
        // The owner is about to wait for the worker.
        void lend();

    private:
        std::atomic<bool> m_lent{false};
    };

    // A hold for holders that keep only whether they entered (a lock of a public header): every true enter() is
    // paired with one leave().
    static bool enter();
    static void leave();
    // A hold for a gated lock, also in a child where the client is off: paired with one leave(). True when this
    // thread held nothing before.
    static bool enterForLock();

    // In a child that has not used the client yet, gives it its own state now (entering the gate does so too): an
    // object with a fork hook calls it before it tears itself down, so that it lets go of its own state and not of
    // its parent's.
    static void catchUpAfterFork();
};

// Runs `restart` in a child forked without exec while the object that holds it lives, the first time the child
// uses the client (see ForkGate::catchUpAfterFork); `clientWorks` is false when the client is off there. What marks
// the parent to others (a descriptor holding a lock of the parent's) goes at once instead: see MarkingDescriptor.
// The hook of an object is its last member, so it is there only while the rest is whole. Hooks run in the order
// they were made.
class ForkHook {
public:
    explicit ForkHook(std::function<void(bool clientWorks)> restart);
    ~ForkHook();
    ForkHook(const ForkHook&) = delete;
    ForkHook& operator=(const ForkHook&) = delete;

private:
    friend class ForkHooks;
    std::function<void(bool)> m_restart;
    ForkHook* m_previous = nullptr;
    ForkHook* m_next = nullptr;
};

// Holds an object of the parent that must never be destroyed in the child (a std::thread of a thread that exists
// only there, a lock another thread held): it stays reachable, so leak checkers do not count it.
void keepAddressForever(const void* object);
template<typename T>
void keepForever(T&& object)
{
    keepAddressForever(new std::decay_t<T>(std::forward<T>(object)));
}

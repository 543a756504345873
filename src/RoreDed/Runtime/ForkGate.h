#pragma once

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

// Keeps the client whole across fork() without exec. A child has only the thread that forked: a lock another
// thread held stays held there for good, a list it was changing stays half changed, and the client's own threads
// are gone. So the client's code, and every lock a host's thread may take inside it, runs inside passes of this
// gate (every task of its threads, every operation of the facade, every use of a bus), and a fork waits until no
// thread holds a pass, letting none in meanwhile: the child then starts with every lock of the client free. Its
// fork hooks give it state and threads of its own the first time it uses the client, so a child that never does
// (one that execs at once) spends nothing on it. A fork from inside the client's code (a callback of the client
// that forks), or one that waits longer than a second, turns the client off in the child instead: it says so once
// (with debug on) and every operation does nothing there.
class ForkGate {
public:
    // Entered on construction; waits while a fork is under way. False in a child where the client is off: the
    // holder must then do nothing. Passes nest on one thread.
    class Pass {
    public:
        Pass();
        ~Pass();
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // For work that a thread holding a pass waits for (a task run for a synchronous caller): enters even
        // while a fork waits, which then waits for it as for its caller.
        static Pass lent();

        explicit operator bool() const { return m_open; }

    private:
        friend class ForkGate;
        explicit Pass(bool open);

        bool m_open = false;
    };

    // The passes of a worker thread that its owner may come to wait for from inside a pass (joining it as the
    // owner is destroyed): from the moment the owner waits, they are lent, so that the owner and a fork never
    // wait for each other.
    class Lender {
    public:
        Pass pass() const;
        // The owner is about to wait for the worker.
        void lend();

    private:
        std::atomic<bool> m_lent{false};
    };

    // A pass for holders that keep only whether they entered (a lock of a public header): every true enter() is
    // paired with one leave().
    static bool enter();
    static void leave();

    // In a child that has not used the client yet, gives it its own state now (entering the gate does so too): an
    // object with a fork hook calls it before it tears itself down, so that it lets go of its own state and not of
    // its parent's.
    static void catchUpAfterFork();
};

// Runs `restart` in a child forked without exec while the object that holds it lives, the first time the child
// uses the client (see ForkGate::catchUpAfterFork); `clientWorks` is false when the client is off there. `atFork`,
// when given, runs at once in the child's fork handler, for letting go of what marks the parent there (closing the
// child's copy of a descriptor that holds a lock of the parent's) and nothing else. The hook of an object is its
// last member, so it is there only while the rest is whole. Hooks run in the order they were made.
class ForkHook {
public:
    explicit ForkHook(std::function<void(bool clientWorks)> restart, std::function<void()> atFork = {});
    ~ForkHook();
    ForkHook(const ForkHook&) = delete;
    ForkHook& operator=(const ForkHook&) = delete;

private:
    friend class ForkHooks;
    std::function<void(bool)> m_restart;
    std::function<void()> m_atFork;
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

#pragma once

#include <functional>
#include <type_traits>
#include <utility>

// Keeps the client whole across fork() without exec. A child has only the thread that forked: a lock another
// thread held stays held there for good, a list it was changing stays half changed, and the client's own threads
// are gone. So the client's code runs inside passes of this gate (every task of its threads, every operation of
// the facade), and a fork waits until no thread holds a pass, letting none in meanwhile: the child then starts
// with every lock of the client free, and its fork hooks give it threads of its own as they are needed. A fork from
// inside the client's code (a callback of the client that forks), or one that waits longer than a second, turns the
// client off in the child instead: it says so once (with debug on) and every operation does nothing there.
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
        explicit Pass(bool lent);

        bool m_open = false;
    };
};

// Runs `restart` in a child forked without exec while the object that holds it lives, before any operation of the
// client in the child; `clientWorks` is false when the client is off there. The hook of an object is its last
// member, so it is there only while the rest is whole. Hooks run in the order they were made.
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

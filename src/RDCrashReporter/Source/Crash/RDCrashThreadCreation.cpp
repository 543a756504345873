#include "RDCrashReporter/Source/Crash/RDCrashThreadCreation.h"

#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> s_giveAlternateStacks{false};

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

// What a new thread is to run, handed over from its creator. Records come from a small pool, so that a thread
// starting late allocates nothing on the heap (a crash may be being reported by then); the heap serves only when
// more threads than the pool holds are starting at once.
constexpr std::size_t kPooledStarts = 64;
ThreadStart s_pool[kPooledStarts];
std::atomic<bool> s_poolTaken[kPooledStarts];

ThreadStart* takeStart(void* (*routine)(void*), void* argument) {
    for (std::size_t index = 0; index < kPooledStarts; index++) {
        if (!s_poolTaken[index].exchange(true, std::memory_order_acquire)) {
            s_pool[index] = ThreadStart{routine, argument};
            return &s_pool[index];
        }
    }
    return new (std::nothrow) ThreadStart{routine, argument};
}

RDCRASH_NO_SANITIZE void releaseStart(ThreadStart* start) {
    if (start >= s_pool && start < s_pool + kPooledStarts) {
        s_poolTaken[start - s_pool].store(false, std::memory_order_release);
    } else {
        delete start;
    }
}

// The flag is read on the new thread, not by its creator: a thread that finds it unset already runs when enabling
// lists the threads, and gets its stack from there. A definition ahead of ours (a sanitizer's runtime, say) may start
// the thread with a routine of its own that sets the thread up, which then runs after this one: until the program's
// routine, nothing here is instrumented, and the stack is installed with raw system calls.
RDCRASH_NO_SANITIZE void* startWithAlternateStack(void* record) noexcept {
    const ThreadStart start = *static_cast<ThreadStart*>(record);
    releaseStart(static_cast<ThreadStart*>(record));
    if (s_giveAlternateStacks.load(std::memory_order_acquire)) {
        // A thread that cannot have its stack runs without one.
        rdcrash_signal_prepare_current_thread();
    }
    return start.routine(start.argument);
}

// The definition that ours hides: the C library's, or another interposer's that wraps it in turn.
CreateThread nextCreateThread() {
    static const auto next = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

} // namespace

void rdcrash_thread_creation_give_alternate_stacks() {
    s_giveAlternateStacks.store(true, std::memory_order_release);
}

// Weak, so that a program linking the static library may define pthread_create itself: its definition then takes
// this one's place.
extern "C" __attribute__((weak, visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) {
    const CreateThread next = nextCreateThread();
    if (next == nullptr) {
        return EAGAIN;
    }
    ThreadStart* start = takeStart(routine, argument);
    if (start == nullptr) {
        return EAGAIN;
    }
    const int result = next(thread, attributes, startWithAlternateStack, start);
    if (result != 0) {
        releaseStart(start);
    }
    return result;
}

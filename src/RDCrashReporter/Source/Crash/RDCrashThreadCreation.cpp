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

void releaseStart(ThreadStart* start) {
    if (start >= s_pool && start < s_pool + kPooledStarts) {
        s_poolTaken[start - s_pool].store(false, std::memory_order_release);
    } else {
        delete start;
    }
}

// The flag is read on the new thread, not by its creator: a thread that finds it unset already runs when enabling
// lists the threads, and gets its stack from there.
void* startWithAlternateStack(void* record) noexcept {
    const ThreadStart start = *static_cast<ThreadStart*>(record);
    releaseStart(static_cast<ThreadStart*>(record));
    if (s_giveAlternateStacks.load(std::memory_order_acquire)) {
        // A thread that cannot have its stack runs without one.
        rdcrash_signal_prepare_current_thread();
    }
    return start.routine(start.argument);
}

struct NextCreateThread {
    // The definition that ours hides: the C library's, or a sanitizer's that wraps it in turn.
    CreateThread create;
    // Whether threads are started through startWithAlternateStack. Only when ours is the definition that the
    // process's calls reach first: one that comes before it (a sanitizer's runtime, which must set a thread up
    // before any code of the library's runs on it) starts threads with a routine of its own, which stays first.
    bool wrap;
};

const NextCreateThread& nextCreateThread() {
    static const NextCreateThread next = [] {
        Dl_info first{};
        Dl_info own{};
        const bool ownIsFirst = dladdr(dlsym(RTLD_DEFAULT, "pthread_create"), &first) != 0
                                && dladdr(reinterpret_cast<void*>(&startWithAlternateStack), &own) != 0
                                && first.dli_fbase == own.dli_fbase;
        return NextCreateThread{reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create")), ownIsFirst};
    }();
    return next;
}

} // namespace

void rdcrash_thread_creation_give_alternate_stacks() {
    s_giveAlternateStacks.store(true, std::memory_order_release);
}

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) {
    const NextCreateThread& next = nextCreateThread();
    if (next.create == nullptr) {
        return EAGAIN;
    }
    if (!next.wrap) {
        return next.create(thread, attributes, routine, argument);
    }
    ThreadStart* start = takeStart(routine, argument);
    if (start == nullptr) {
        return EAGAIN;
    }
    const int result = next.create(thread, attributes, startWithAlternateStack, start);
    if (result != 0) {
        releaseStart(start);
    }
    return result;
}

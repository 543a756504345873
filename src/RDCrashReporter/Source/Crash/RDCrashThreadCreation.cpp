#include "RDCrashReporter/Source/Crash/RDCrashThreadCreation.h"

#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> s_giveAlternateStacks{false};

// The definition that ours hides: the C library's, or a sanitizer's that wraps it in turn.
CreateThread nextCreateThread() {
    static const CreateThread next = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

// The flag is read on the new thread, not by its creator: a thread that finds it unset already runs when enabling
// lists the threads, and gets its stack from there.
void* startWithAlternateStack(void* record) {
    const ThreadStart start = *static_cast<ThreadStart*>(record);
    delete static_cast<ThreadStart*>(record);
    if (s_giveAlternateStacks.load(std::memory_order_acquire)) {
        RDCrashSignalHandler::prepareCurrentThread(nullptr);
    }
    return start.routine(start.argument);
}

} // namespace

void rdcrash_thread_creation_give_alternate_stacks() {
    s_giveAlternateStacks.store(true, std::memory_order_release);
}

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) {
    const CreateThread next = nextCreateThread();
    if (next == nullptr) {
        return EAGAIN;
    }
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr) {
        return EAGAIN;
    }
    const int result = next(thread, attributes, startWithAlternateStack, start);
    if (result != 0) {
        delete start;
    }
    return result;
}

#include "RDCrashReporter/Source/Crash/RDCrashThreadCreation.h"

#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> s_giveAlternateStacks{false};

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
    // Set by the new thread once it has copied a record that lives on its creator's stack.
    std::atomic<std::uint32_t> copied;
};

// What a new thread is to run, handed over from its creator. Records come from a pool, so that a thread's start
// allocates nothing on the heap (a crash may be being reported by then, and a first allocation on a thread draws an
// allocator arena of its own). When more threads than the pool holds are starting at once, the record lives on the
// creator's stack, and the creator waits until the new thread has copied it.
constexpr std::size_t kPooledStarts = 64;
ThreadStart s_pool[kPooledStarts];
std::atomic<bool> s_poolTaken[kPooledStarts];

ThreadStart* takeStart(void* (*routine)(void*), void* argument) {
    for (std::size_t index = 0; index < kPooledStarts; index++) {
        if (!s_poolTaken[index].load(std::memory_order_relaxed)
            && !s_poolTaken[index].exchange(true, std::memory_order_acquire)) {
            s_pool[index].routine = routine;
            s_pool[index].argument = argument;
            return &s_pool[index];
        }
    }
    return nullptr;
}

RDCRASH_NO_SANITIZE bool isPooled(const ThreadStart* start) {
    return start >= s_pool && start < s_pool + kPooledStarts;
}

RDCRASH_NO_SANITIZE long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation, value, nullptr, nullptr, 0);
}

RDCRASH_NO_SANITIZE void releaseStart(ThreadStart* start) {
    if (isPooled(start)) {
        s_poolTaken[start - s_pool].store(false, std::memory_order_release);
    } else {
        start->copied.store(1, std::memory_order_release);
        futex(&start->copied, FUTEX_WAKE_PRIVATE, 1);
    }
}

// The flag is read on the new thread, not by its creator: a thread that finds it unset already runs when enabling
// lists the threads, and gets its stack from there. A definition ahead of ours (a sanitizer's runtime, say) may start
// the thread with a routine of its own that sets the thread up, which then runs after this one: until the program's
// routine, nothing here is instrumented, and the stack is installed with raw system calls.
RDCRASH_NO_SANITIZE void* startWithAlternateStack(void* record) noexcept {
    auto* handedOver = static_cast<ThreadStart*>(record);
    void* (*const routine)(void*) = handedOver->routine;
    void* const argument = handedOver->argument;
    releaseStart(handedOver);
    if (s_giveAlternateStacks.load(std::memory_order_acquire)) {
        // A thread that cannot have its stack runs without one.
        rdcrash_signal_prepare_current_thread();
    }
    return routine(argument);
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
    ThreadStart onStack{routine, argument, {0}};
    ThreadStart* pooled = takeStart(routine, argument);
    ThreadStart* start = pooled != nullptr ? pooled : &onStack;
    const int result = next(thread, attributes, startWithAlternateStack, start);
    if (result != 0 && pooled != nullptr) {
        releaseStart(pooled);
    }
    while (result == 0 && pooled == nullptr && onStack.copied.load(std::memory_order_acquire) == 0) {
        futex(&onStack.copied, FUTEX_WAIT_PRIVATE, 0);
    }
    return result;
}

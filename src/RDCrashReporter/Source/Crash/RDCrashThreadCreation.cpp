#include "RDCrashReporter/Source/Crash/RDCrashThreadCreation.h"

#include "RDCrashReporter/Source/Crash/RDCrashAlternateStack.h"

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

// The new thread's side reads these with the compiler's atomic built-ins: a std::atomic member function, compiled
// with a sanitizer's instrumentation, would not be inlined into uninstrumented code.
bool s_giveAlternateStacks = false;

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
    // Set by the new thread once it has copied a record that lives on its creator's stack.
    std::uint32_t copied;
};

// What a new thread is to run, handed over from its creator. Records come from a pool, so that a thread's start
// allocates nothing on the heap (a crash may be being reported by then, and a first allocation on a thread draws an
// allocator arena of its own). When more threads than the pool holds are starting at once, the record lives on the
// creator's stack, and the creator waits until the new thread has copied it.
constexpr std::size_t kPooledStarts = 64;
ThreadStart s_pool[kPooledStarts];
bool s_poolTaken[kPooledStarts];

ThreadStart* takeStart(void* (*routine)(void*), void* argument) {
    for (std::size_t index = 0; index < kPooledStarts; index++) {
        if (!__atomic_load_n(&s_poolTaken[index], __ATOMIC_RELAXED)
            && !__atomic_exchange_n(&s_poolTaken[index], true, __ATOMIC_ACQUIRE)) {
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

RDCRASH_NO_SANITIZE long futex(std::uint32_t* word, int operation, std::uint32_t value) {
    return syscall(SYS_futex, word, operation, value, nullptr, nullptr, 0);
}

RDCRASH_NO_SANITIZE void releaseStart(ThreadStart* start) {
    if (isPooled(start)) {
        __atomic_store_n(&s_poolTaken[start - s_pool], false, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&start->copied, 1, __ATOMIC_RELEASE);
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
    if (__atomic_load_n(&s_giveAlternateStacks, __ATOMIC_ACQUIRE)) {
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
    __atomic_store_n(&s_giveAlternateStacks, true, __ATOMIC_RELEASE);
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
    ThreadStart onStack{routine, argument, 0};
    ThreadStart* pooled = takeStart(routine, argument);
    ThreadStart* start = pooled != nullptr ? pooled : &onStack;
    const int result = next(thread, attributes, startWithAlternateStack, start);
    if (result != 0 && pooled != nullptr) {
        releaseStart(pooled);
    }
    while (result == 0 && pooled == nullptr && __atomic_load_n(&onStack.copied, __ATOMIC_ACQUIRE) == 0) {
        futex(&onStack.copied, FUTEX_WAIT_PRIVATE, 0);
    }
    return result;
}

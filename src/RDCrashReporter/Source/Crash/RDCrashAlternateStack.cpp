#include "RDCrashReporter/Source/Crash/RDCrashAlternateStack.h"

#include <cerrno>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

RDCRASH_NO_SANITIZE std::size_t guardSize() {
    return static_cast<std::size_t>(getpagesize());
}

RDCRASH_NO_SANITIZE std::size_t mappingSize() {
    return guardSize() + RDCrashSignalAlternateStackSize;
}

// Disables and releases, when its thread ends, a stack mapped here. Runs as the destructor of the thread-specific
// key below, in normal context.
void releaseAlternateStack(void* mapping) {
    stack_t current{};
    if (syscall(SYS_sigaltstack, nullptr, &current) == 0
        && current.ss_sp == static_cast<char*>(mapping) + guardSize() && (current.ss_flags & SS_DISABLE) == 0) {
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        syscall(SYS_sigaltstack, &disable, nullptr);
    }
    syscall(SYS_munmap, mapping, mappingSize());
}

// Each thread's stack mapping is its value under one thread-specific key, made when the library is loaded, so that
// the key is among the first few: their values live in the thread's descriptor, and setting one allocates nothing
// (a thread-local object with a destructor would register it through the heap on every new thread).
struct AlternateStackKey {
    pthread_key_t key{};
    bool made = pthread_key_create(&key, releaseAlternateStack) == 0;
};

const AlternateStackKey s_stackKey;

// A thread made by clone without thread storage of its own reads its creator's descriptor, and with it the
// creator's thread-specific values. The descriptor's thread id, which its CPU clock's id encodes as the kernel
// numbers a thread's clock, tells whose it is.
RDCRASH_NO_SANITIZE bool ownsThreadStorage() {
    clockid_t clock = 0;
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) {
        return false;
    }
    const auto self = static_cast<unsigned>(syscall(SYS_gettid));
    constexpr unsigned perThreadScheduledClock = 6;
    return clock == static_cast<clockid_t>((~self << 3) | perThreadScheduledClock);
}

// The kernel refuses a new alternate stack while the stack pointer lies on the current one, as it does in a handler
// running there. With every signal blocked, the handler makes the call with the stack pointer on the new stack
// instead: the call itself touches no stack, and no signal frame can be pushed meanwhile.
RDCRASH_NO_SANITIZE long sigaltstackWithStackPointer(const stack_t* stack, void* stackPointer) {
    long result = SYS_sigaltstack;
    asm volatile("movq %%rsp, %%r12\n\t"
                 "movq %[pointer], %%rsp\n\t"
                 "syscall\n\t"
                 "movq %%r12, %%rsp"
                 : "+a"(result)
                 : "D"(stack), "S"(nullptr), [pointer] "r"(stackPointer)
                 : "rcx", "r11", "r12", "memory");
    return result;
}

} // namespace

RDCRASH_NO_SANITIZE bool rdcrash_signal_alternate_stack_usable(const stack_t* stack) {
    return (stack->ss_flags & SS_DISABLE) == 0 && stack->ss_size >= RDCrashSignalMinimumStackSize;
}

RDCRASH_NO_SANITIZE bool rdcrash_signal_install_alternate_stack(stack_t* installed, ucontext_t* returning) {
    const bool ownStorage = ownsThreadStorage();
    if (ownStorage && !s_stackKey.made) {
        errno = EAGAIN;
        return false;
    }
    const long mapped = syscall(SYS_mmap, nullptr, mappingSize(), PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped == -1) {
        return false;
    }
    auto* mapping = reinterpret_cast<char*>(mapped);
    stack_t stack{};
    stack.ss_sp = mapping + guardSize();
    stack.ss_size = RDCrashSignalAlternateStackSize;
    bool made = syscall(SYS_mprotect, mapping, guardSize(), PROT_NONE) == 0;
    if (made && syscall(SYS_sigaltstack, &stack, nullptr) != 0) {
        const long result = returning != nullptr && errno == EPERM
                                ? sigaltstackWithStackPointer(&stack, mapping + mappingSize())
                                : -errno;
        made = result == 0;
        errno = static_cast<int>(-result);
    }
    if (!made) {
        const int failure = errno;
        syscall(SYS_munmap, mapping, mappingSize());
        errno = failure;
        return false;
    }
    if (returning != nullptr) {
        returning->uc_stack = stack;
    }
    if (ownStorage) {
        // A stack the thread had from here before (replaced since by one of the program's) goes now.
        if (void* earlier = pthread_getspecific(s_stackKey.key); earlier != nullptr) {
            syscall(SYS_munmap, earlier, mappingSize());
        }
        pthread_setspecific(s_stackKey.key, mapping);
    }
    *installed = stack;
    return true;
}

RDCRASH_NO_SANITIZE bool rdcrash_signal_prepare_current_thread() {
    stack_t current{};
    if (syscall(SYS_sigaltstack, nullptr, &current) == 0 && rdcrash_signal_alternate_stack_usable(&current)) {
        return true;
    }
    stack_t stack{};
    return rdcrash_signal_install_alternate_stack(&stack, nullptr);
}

#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How long the writer waits, in all, for the threads to answer.
constexpr long answerTimeLimitNanoseconds = 200L * 1000 * 1000;

// The suspension being answered; the handler finds its slot there.
std::atomic<rdcrash_thread_suspension*> activeSuspension{nullptr};
// Moved on by every stop and every resume. A stopped thread waits while it still holds the value it found, so a
// thread still leaving an earlier suspension is never held back by the next one.
std::atomic<std::uint32_t> generation{0};
// Threads are only sent the signal once its handler is installed: its default action would end the process.
std::atomic<bool> handlerInstalled{false};

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation, value, timeout, nullptr, 0);
}

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The kernel restores the alternate stack saved in the signal frame when the handler returns, so the new stack is
// stored there too.
void giveAlternateStack(ucontext_t* context) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    stack_t stack{};
    if (rdcrash_signal_install_alternate_stack(&stack)) {
        context->uc_stack = stack;
    }
}

void stopHandler(int, siginfo_t*, void* context) {
    const int savedErrno = errno;
    const std::uint32_t stoppedAt = generation.load(std::memory_order_acquire);
    rdcrash_thread_suspension* suspension = activeSuspension.load(std::memory_order_acquire);
    const pid_t self = rdcrash_thread_current_id();
    rdcrash_thread_snapshot* slot = nullptr;
    for (std::uint32_t index = 0; suspension != nullptr && index < suspension->count; ++index) {
        if (suspension->threads[index].tid == self) {
            slot = &suspension->threads[index];
        }
    }
    if (slot != nullptr && suspension->give_alternate_stacks) {
        giveAlternateStack(static_cast<ucontext_t*>(context));
    }
    if (slot != nullptr) {
        std::memcpy(&slot->context, context, sizeof slot->context);
        slot->ready.store(1, std::memory_order_release);
        futex(&slot->ready, FUTEX_WAKE_PRIVATE, 1, nullptr);
        while (generation.load(std::memory_order_acquire) == stoppedAt) {
            futex(&generation, FUTEX_WAIT_PRIVATE, stoppedAt, nullptr);
        }
    }
    errno = savedErrno;
}

struct linux_dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

pid_t parseThreadId(const char* name) {
    pid_t value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return 0;
        }
        value = value * 10 + (*name - '0');
    }
    return value;
}

// Fills the slots from /proc/self/task in its order, leaving out the caller but noting its place.
void listOtherThreads(rdcrash_thread_suspension* suspension) {
    suspension->count = 0;
    suspension->overflowed = false;
    suspension->caller_index = 0;
    const int directory = static_cast<int>(syscall(SYS_open, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory < 0) {
        return;
    }
    const pid_t self = rdcrash_thread_current_id();
    alignas(linux_dirent64) char buffer[4096];
    long length;
    while ((length = syscall(SYS_getdents64, directory, buffer, sizeof buffer)) > 0) {
        for (long offset = 0; offset < length;) {
            const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const pid_t tid = parseThreadId(entry->d_name);
            if (tid == self) {
                suspension->caller_index = suspension->count;
            }
            if (tid <= 0 || tid == self) {
                continue;
            }
            if (suspension->count == RDCrashThreadSuspensionMaximumThreads) {
                suspension->overflowed = true;
                continue;
            }
            rdcrash_thread_snapshot& slot = suspension->threads[suspension->count++];
            slot.tid = tid;
            slot.ready.store(0, std::memory_order_relaxed);
        }
    }
    syscall(SYS_close, directory);
}

} // namespace

int rdcrash_thread_suspension_signal() {
    return SIGRTMIN + 3;
}

bool rdcrash_thread_suspension_prepare() {
    struct sigaction action {};
    action.sa_sigaction = stopHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(rdcrash_thread_suspension_signal(), &action, nullptr) != 0) {
        return false;
    }
    handlerInstalled.store(true, std::memory_order_release);
    return true;
}

pid_t rdcrash_thread_current_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void rdcrash_thread_suspension_stop_others(rdcrash_thread_suspension* suspension) {
    listOtherThreads(suspension);
    if (!handlerInstalled.load(std::memory_order_acquire)) {
        // Listed but not stopped: they appear in a report without registers.
        return;
    }
    generation.fetch_add(1, std::memory_order_acq_rel);
    activeSuspension.store(suspension, std::memory_order_release);
    const pid_t process = getpid();
    const int signal = rdcrash_thread_suspension_signal();
    for (std::uint32_t index = 0; index < suspension->count; ++index) {
        syscall(SYS_tgkill, process, suspension->threads[index].tid, signal);
    }
    const std::int64_t deadline = monotonicNanoseconds() + answerTimeLimitNanoseconds;
    for (std::uint32_t index = 0; index < suspension->count; ++index) {
        rdcrash_thread_snapshot& slot = suspension->threads[index];
        while (slot.ready.load(std::memory_order_acquire) == 0) {
            const std::int64_t left = deadline - monotonicNanoseconds();
            if (left <= 0) {
                break;
            }
            const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            futex(&slot.ready, FUTEX_WAIT_PRIVATE, 0, &timeout);
        }
    }
}

void rdcrash_thread_suspension_resume(rdcrash_thread_suspension*) {
    activeSuspension.store(nullptr, std::memory_order_release);
    generation.fetch_add(1, std::memory_order_acq_rel);
    futex(&generation, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

void rdcrash_thread_suspension_give_alternate_stacks() {
    static rdcrash_thread_suspension suspension;
    suspension.give_alternate_stacks = true;
    rdcrash_thread_suspension_stop_others(&suspension);
    rdcrash_thread_suspension_resume(&suspension);
}

#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

#include "RDCrashReporter/Source/Crash/RDCrashAlternateStack.h"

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

// The tag's lowest bit says which kind of stop sent the signal; a live stop's tag holds its generation above it.
constexpr std::uintptr_t crashTag = 1;

// The live stop being answered; the handler finds its slot there.
std::atomic<rdcrash_thread_suspension*> activeLiveSuspension{nullptr};
// Moved on by every live stop, every live resume and the crash's stop. A thread stopped live waits while it still
// holds its stop's value, so a thread still leaving an earlier stop is never held back by the next one.
std::atomic<std::uint32_t> liveGeneration{0};
// The crash's stop, once it has begun, and once its threads have answered.
std::atomic<rdcrash_thread_suspension*> crashSuspension{nullptr};
std::atomic<const rdcrash_thread_suspension*> crashStopOver{nullptr};
// What the crash's stopped threads wait on: 0 without a crash, 1 while they are held for good, 2 once the report is
// written and they are held until letGoAt (CLOCK_MONOTONIC nanoseconds).
std::atomic<std::uint32_t> crashHold{0};
std::atomic<std::int64_t> letGoAt{0};
// Moved on when a crash's stop is ended without the process ending, so that a thread still leaving it is not held by
// the next one.
std::atomic<std::uint32_t> crashStopsEnded{0};
// Threads are only sent the signal once its handler is installed: its default action would end the process.
std::atomic<bool> handlerInstalled{false};
// Set once enabling gives the threads their alternate stacks: from then on, every live stop a thread answers, and
// one that reaches it late (it blocked the signal meanwhile), gives it a stack when it has none it can use.
std::atomic<bool> alternateStacksGiven{false};

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation, value, timeout, nullptr, 0);
}

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

timespec relativeTimeout(std::int64_t nanoseconds) {
    return {static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
}

// The alternate stack the thread returns to is the one saved in the signal frame.
void giveAlternateStack(ucontext_t* context) {
    if (!alternateStacksGiven.load(std::memory_order_acquire)
        || rdcrash_signal_alternate_stack_usable(&context->uc_stack)) {
        return;
    }
    stack_t stack{};
    rdcrash_signal_install_alternate_stack(&stack, context);
}

rdcrash_thread_snapshot* slotOf(rdcrash_thread_suspension* suspension, pid_t self) {
    for (std::uint32_t index = 0; suspension != nullptr && index < suspension->count; ++index) {
        if (suspension->threads[index].tid == self) {
            return &suspension->threads[index];
        }
    }
    return nullptr;
}

void answer(rdcrash_thread_snapshot* slot, void* context) {
    std::memcpy(&slot->context, context, sizeof slot->context);
    slot->ready.store(1, std::memory_order_release);
    futex(&slot->ready, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// Until the process ends; once the report is written, at most until letGoAt.
void holdForCrash(std::uint32_t stopsEnded) {
    for (;;) {
        const std::uint32_t hold = crashHold.load(std::memory_order_seq_cst);
        if (hold == 0 || crashStopsEnded.load(std::memory_order_seq_cst) != stopsEnded) {
            return;
        }
        if (hold == 1) {
            futex(&crashHold, FUTEX_WAIT_PRIVATE, 1, nullptr);
            continue;
        }
        const std::int64_t left = letGoAt.load(std::memory_order_acquire) - monotonicNanoseconds();
        if (left <= 0) {
            return;
        }
        const timespec timeout = relativeTimeout(left);
        futex(&crashHold, FUTEX_WAIT_PRIVATE, hold, &timeout);
    }
}

void stopHandler(int, siginfo_t* info, void* context) {
    // Only the reporter's own stops, which carry their tag; anything else sent on this signal is ignored.
    if (info->si_code != SI_QUEUE || info->si_pid != getpid()) {
        return;
    }
    const int savedErrno = errno;
    const auto tag = reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr);
    const pid_t self = rdcrash_thread_current_id();
    if (tag == crashTag) {
        const std::uint32_t stopsEnded = crashStopsEnded.load(std::memory_order_seq_cst);
        rdcrash_thread_suspension* suspension = crashSuspension.load(std::memory_order_acquire);
        if (rdcrash_thread_snapshot* slot = slotOf(suspension, self)) {
            answer(slot, context);
            holdForCrash(stopsEnded);
        }
    } else {
        const auto generation = static_cast<std::uint32_t>(tag >> 1);
        rdcrash_thread_suspension* suspension = activeLiveSuspension.load(std::memory_order_acquire);
        rdcrash_thread_snapshot* slot = suspension != nullptr && suspension->tag == tag ? slotOf(suspension, self)
                                                                                      : nullptr;
        // Also a stop that came late, past its slot (the thread blocked the signal meanwhile), brings the stack.
        if (crashHold.load(std::memory_order_seq_cst) == 0) {
            giveAlternateStack(static_cast<ucontext_t*>(context));
        }
        // Once a crash has begun, a live stop holds nobody: the crash stops every thread itself.
        if (slot != nullptr && crashHold.load(std::memory_order_seq_cst) == 0) {
            answer(slot, context);
            // Bounded, as the writer may never come to its resume: a thread stays stopped for good only in a crash.
            const std::int64_t goOnAt = monotonicNanoseconds() + RDCrashThreadSuspensionLiveHoldSeconds * 1000000000LL;
            while (liveGeneration.load(std::memory_order_seq_cst) == generation) {
                const std::int64_t left = goOnAt - monotonicNanoseconds();
                if (left <= 0) {
                    break;
                }
                const timespec timeout = relativeTimeout(left);
                futex(&liveGeneration, FUTEX_WAIT_PRIVATE, generation, &timeout);
            }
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

// Lists `tid` in the next slot, not answered yet, and gives that slot; the caller (`self`) only notes its place. None
// for the caller, and when no slot is left.
rdcrash_thread_snapshot* listThread(rdcrash_thread_suspension* suspension, pid_t tid, pid_t self) {
    if (tid == self) {
        suspension->caller_index = suspension->count;
        return nullptr;
    }
    if (suspension->count == RDCrashThreadSuspensionMaximumThreads) {
        suspension->overflowed = true;
        return nullptr;
    }
    rdcrash_thread_snapshot& slot = suspension->threads[suspension->count++];
    slot.tid = tid;
    slot.ready.store(0, std::memory_order_relaxed);
    return &slot;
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
            if (tid > 0) {
                listThread(suspension, tid, self);
            }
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
    // Calls that can be restarted are; the kernel never restarts nanosleep, poll, epoll_wait and their kin.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(rdcrash_thread_suspension_signal(), &action, nullptr) != 0) {
        return false;
    }
    handlerInstalled.store(true, std::memory_order_release);
    return true;
}

std::mutex& rdcrash_thread_suspension_live_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

pid_t rdcrash_thread_current_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

namespace {

// Signals every listed thread but `left_running` once, carrying the stop's tag, and waits a bounded time for them.
void signalAndAwaitAnswers(rdcrash_thread_suspension* suspension, pid_t left_running) {
    const pid_t process = getpid();
    const int signal = rdcrash_thread_suspension_signal();
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = signal;
    info.si_code = SI_QUEUE;
    info.si_pid = process;
    info.si_uid = getuid();
    info.si_value.sival_ptr = reinterpret_cast<void*>(suspension->tag);
    for (std::uint32_t index = 0; index < suspension->count; ++index) {
        if (suspension->threads[index].tid != left_running) {
            syscall(SYS_rt_tgsigqueueinfo, process, suspension->threads[index].tid, signal, &info);
        }
    }
    const std::int64_t deadline = monotonicNanoseconds() + answerTimeLimitNanoseconds;
    for (std::uint32_t index = 0; index < suspension->count; ++index) {
        rdcrash_thread_snapshot& slot = suspension->threads[index];
        while (slot.tid != left_running && slot.ready.load(std::memory_order_acquire) == 0) {
            const std::int64_t left = deadline - monotonicNanoseconds();
            if (left <= 0) {
                break;
            }
            const timespec timeout = relativeTimeout(left);
            futex(&slot.ready, FUTEX_WAIT_PRIVATE, 0, &timeout);
        }
    }
}

} // namespace

void rdcrash_thread_suspension_stop_others(rdcrash_thread_suspension* suspension, RDCrashThreadStop kind,
                                           pid_t left_running) {
    if (kind == RDCrashThreadStop::Crash) {
        // Ends the live stop in progress: its threads leave their handler and meet this stop's signal.
        crashHold.store(1, std::memory_order_seq_cst);
        liveGeneration.fetch_add(1, std::memory_order_seq_cst);
        futex(&liveGeneration, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    }
    listOtherThreads(suspension);
    // Listed but not stopped: they appear in a report without registers.
    if (!handlerInstalled.load(std::memory_order_acquire)) {
        return;
    }
    if (kind == RDCrashThreadStop::Crash) {
        suspension->tag = crashTag;
        crashSuspension.store(suspension, std::memory_order_release);
    } else {
        if (crashHold.load(std::memory_order_seq_cst) != 0) {
            return;
        }
        const std::uint32_t generation = liveGeneration.fetch_add(1, std::memory_order_seq_cst) + 1;
        suspension->tag = static_cast<std::uintptr_t>(generation) << 1;
        activeLiveSuspension.store(suspension, std::memory_order_release);
    }
    signalAndAwaitAnswers(suspension, left_running);
    if (kind == RDCrashThreadStop::Crash) {
        crashStopOver.store(suspension, std::memory_order_release);
    }
}

void rdcrash_thread_suspension_resume(rdcrash_thread_suspension*) {
    activeLiveSuspension.store(nullptr, std::memory_order_release);
    liveGeneration.fetch_add(1, std::memory_order_seq_cst);
    futex(&liveGeneration, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

void rdcrash_thread_suspension_keep_stopped_after_crash() {
    letGoAt.store(monotonicNanoseconds() + RDCrashThreadSuspensionCrashHoldSeconds * 1000000000LL,
                  std::memory_order_release);
    crashHold.store(2, std::memory_order_release);
    futex(&crashHold, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

void rdcrash_thread_suspension_copy_crash_stop(rdcrash_thread_suspension* copy, pid_t held_writer) {
    const rdcrash_thread_suspension* stop = crashStopOver.load(std::memory_order_acquire);
    const pid_t self = rdcrash_thread_current_id();
    copy->count = 0;
    copy->overflowed = stop != nullptr && stop->overflowed;
    copy->caller_index = 0;
    copy->tag = crashTag;
    const auto append = [&](pid_t tid, const rdcrash_thread_snapshot* answered) {
        rdcrash_thread_snapshot* slot = listThread(copy, tid, self);
        if (slot != nullptr && answered != nullptr && answered->ready.load(std::memory_order_acquire) != 0) {
            std::memcpy(&slot->context, &answered->context, sizeof slot->context);
            slot->ready.store(1, std::memory_order_relaxed);
        }
    };
    for (std::uint32_t index = 0; stop != nullptr && index <= stop->count; ++index) {
        if (index == stop->caller_index) {
            append(held_writer, nullptr);
        }
        if (index < stop->count) {
            append(stop->threads[index].tid, &stop->threads[index]);
        }
    }
}

void rdcrash_thread_suspension_end_crash_stop() {
    crashSuspension.store(nullptr, std::memory_order_release);
    crashStopOver.store(nullptr, std::memory_order_release);
    crashStopsEnded.fetch_add(1, std::memory_order_seq_cst);
    crashHold.store(0, std::memory_order_seq_cst);
    futex(&crashHold, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

void rdcrash_thread_suspension_give_alternate_stacks() {
    static rdcrash_thread_suspension suspension;
    std::lock_guard serialised(rdcrash_thread_suspension_live_lock());
    alternateStacksGiven.store(true, std::memory_order_release);
    rdcrash_thread_suspension_stop_others(&suspension, RDCrashThreadStop::Live, 0);
    rdcrash_thread_suspension_resume(&suspension);
}

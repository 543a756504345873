#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncStallFreeReads.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"
#include "RDCrashReporter/Source/Crash/RDCrashLogFields.h"
#include "RDCrashReporter/Source/Crash/RDCrashMachCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalTermination.h"
#include "RDCrashReporter/Source/Crash/RDCrashTemporaryReport.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The thread writing the crash report; 0 while none is.
std::atomic<pid_t> reportingThread{0};
// Set once that thread's writing has ended, whole or not.
std::atomic<bool> reportWritingEnded{false};
// The thread writing a report beside it while its writer is held; 0 while none is.
std::atomic<pid_t> besideHeldThread{0};

// A temporary name of this process's report: its id, then a random part. Another process on the folder, also one
// of the same id in another pid namespace, writes under another name; a name already taken is never reused, as
// its file may be a live writer's.
struct TemporaryReportName {
    static constexpr std::size_t RandomDigits = 16;
    char text[sizeof RDCrashReportTemporaryPrefix + RDCrashNumberTextSize + 1 + RandomDigits +
              sizeof RDCrashReportTemporarySuffix];

    TemporaryReportName() {
        char number[RDCrashNumberTextSize];
        char random[RandomDigits + 2];
        formatRandom(random);
        // Without the number's '#'.
        const char* parts[] = {RDCrashReportTemporaryPrefix, rdcrash_format_number(number, getpid()) + 1, random,
                               RDCrashReportTemporarySuffix};
        std::size_t length = 0;
        for (const char* part : parts) {
            const std::size_t partLength = rdcrash_async_strnlen(part, sizeof text);
            rdcrash_async_memcpy(text + length, part, partLength);
            length += partLength;
        }
        text[length] = '\0';
    }

private:
    // A dot and the hexadecimal digits of a random number; of the clock where the kernel gives no random bytes.
    static void formatRandom(char (&digits)[RandomDigits + 2]) {
        std::uint64_t value = 0;
        if (syscall(SYS_getrandom, &value, sizeof value, GRND_NONBLOCK) != static_cast<long>(sizeof value)) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            value = static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
        }
        digits[0] = '.';
        for (std::size_t index = RandomDigits; index > 0; index--, value >>= 4) {
            digits[index] = "0123456789abcdef"[value & 15];
        }
        digits[RandomDigits + 1] = '\0';
    }
};

// Whether another thread claimed the report and has not finished writing it.
bool reportHeldByOther(pid_t self) {
    const pid_t writer = reportingThread.load(std::memory_order_seq_cst);
    return writer != 0 && writer != self && !reportWritingEnded.load(std::memory_order_seq_cst);
}

// Creates the report's file, of mode 0600, under a temporary name not taken yet; -1 when none could be made.
int createTemporaryReport(int folder, TemporaryReportName* name) {
    constexpr int attempts = 4;
    for (int attempt = 0; attempt < attempts; attempt++) {
        *name = TemporaryReportName();
        const int descriptor = static_cast<int>(
            syscall(SYS_openat, folder, name->text, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    return -1;
}

// The report's size cap: the configured one, within the process's file-size limit. False when that limit admits no
// byte at all.
bool reportSizeCap(std::uint64_t configured, std::uint64_t* cap) {
    rlimit limit{};
    *cap = configured;
    if (syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, nullptr, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    if (configured == 0 || limit.rlim_cur < configured) {
        *cap = limit.rlim_cur;
    }
    return *cap != 0;
}

// Ignores SIGXFSZ while it lives: a write past the file-size limit then fails (EFBIG) instead of ending the process by
// that signal instead of the crash's. One raised meanwhile while blocked is dropped before the program's action
// comes back.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored() { ignore(&m_previous); }
    ~FileSizeSignalIgnored() {
        ignore(nullptr);
        sigaction(SIGXFSZ, &m_previous, nullptr);
    }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    static void ignore(struct sigaction* previous) {
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignored, previous);
    }

    struct sigaction m_previous {};
};

// Writes the report of `threads` and `images` under its temporary name in `folder` and renames it over the
// report's once it is whole and closed.
rdcrash_error_t writeAndReplace(rdcrash_signal_handler_context* context, const rdcrash_thread_suspension* threads,
                                rdcrash_async_image_list* images, int folder, pid_t crashed_thread,
                                const rdcrash_async_thread_state* current_state,
                                const rdcrash_log_signal_description* signal) {
    std::uint64_t cap = 0;
    if (!reportSizeCap(context->max_report_bytes, &cap)) {
        return RDCRASH_ERR_INTERNAL;
    }
    TemporaryReportName temporary;
    const int descriptor = createTemporaryReport(folder, &temporary);
    if (descriptor < 0) {
        return RDCRASH_ERR_INTERNAL;
    }
    // Marked as being written up to the rename: another process of the application enabling meanwhile leaves it be.
    const int hold = rdcrash_temporary_report_hold(descriptor);
    const FileSizeSignalIgnored fileSizeSignalIgnored;
    rdcrash_async_file file;
    rdcrash_async_file_init(&file, descriptor, cap);
    // Before the first read of the own memory: the files mapped until the crash (the libraries loaded just before
    // it among them) are known to the reads.
    rdcrash_async_stall_free_look_again();
    // Libraries may have come and gone since the list was last brought in step with the loader.
    rdcrash_async_image_list_refresh(images);
    const rdcrash_error_t result =
        rdcrash_log_writer_write(&context->writer, threads, crashed_thread, images, &file, signal, current_state);
    rdcrash_log_writer_close(&context->writer);
    const bool closed = rdcrash_async_file_close(&file);
    const bool replaced = result == RDCRASH_ERR_NONE && closed &&
                          syscall(SYS_renameat, folder, temporary.text, folder, RDCrashReportName) == 0;
    if (!replaced) {
        syscall(SYS_unlinkat, folder, temporary.text, 0);
    }
    if (hold >= 0) {
        close(hold);
    }
    return replaced ? RDCRASH_ERR_NONE : RDCRASH_ERR_INTERNAL;
}

} // namespace

void rdcrash_wait_for_first_crash() {
    std::uint32_t never = 0;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += RDCrashOtherCrashWaitSeconds;
    // Nothing wakes this word: the wait ends with the process, or with the time limit. The first crash's stop of
    // this thread interrupts the wait, which then goes on.
    while (syscall(SYS_futex, &never, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr, FUTEX_BITSET_MATCH_ANY) != 0 &&
           errno == EINTR) {
    }
}

RDCrashReportClaim rdcrash_claim_report(pid_t self) {
    pid_t expected = 0;
    if (reportingThread.compare_exchange_strong(expected, self, std::memory_order_seq_cst)) {
        return RDCrashReportClaim::Claimed;
    }
    return expected == self ? RDCrashReportClaim::HeldBySelf : RDCrashReportClaim::HeldByOther;
}

rdcrash_signal_handler_context& rdcrash_shared_handler_context() {
    static rdcrash_signal_handler_context context{};
    return context;
}

rdcrash_error_t rdcrash_write_report(rdcrash_signal_handler_context* context, pid_t crashed_thread,
                                     const rdcrash_async_thread_state* current_state,
                                     const rdcrash_log_signal_description* signal) {
    // Before anything else: a thread left running could end the process by its own exit while the report is made.
    const rdcrash_thread_suspension* threads = rdcrash_log_writer_stop_threads(&context->writer, crashed_thread, signal);
    rdcrash_error_t result = RDCRASH_ERR_INTERNAL;
    if (const int folder = rdcrash_report_folder_open(&context->folder); folder >= 0) {
        result = writeAndReplace(context, threads, context->image_list, folder, crashed_thread, current_state, signal);
        rdcrash_report_folder_release(&context->folder, folder);
    }
    reportWritingEnded.store(true, std::memory_order_seq_cst);
    rdcrash_log_writer_release_threads(&context->writer);
    return result;
}

bool rdcrash_claim_report_beside_held(pid_t self) {
    pid_t none = 0;
    return reportHeldByOther(self) &&
           besideHeldThread.compare_exchange_strong(none, self, std::memory_order_seq_cst);
}

rdcrash_error_t rdcrash_write_report_beside_held(rdcrash_signal_handler_context* context, pid_t crashed_thread,
                                                 const rdcrash_async_thread_state* current_state,
                                                 const rdcrash_log_signal_description* signal) {
    const rdcrash_thread_suspension* threads =
        rdcrash_log_writer_threads_beside_held(reportingThread.load(std::memory_order_seq_cst));
    rdcrash_async_image_list images = rdcrash_async_image_list_beside(context->image_list);
    rdcrash_error_t result = RDCRASH_ERR_INTERNAL;
    if (const int folder = rdcrash_report_folder_open(&context->folder); folder >= 0) {
        result = writeAndReplace(context, threads, &images, folder, crashed_thread, current_state, signal);
        rdcrash_report_folder_release(&context->folder, folder);
    }
    rdcrash_log_writer_release_threads(&context->writer);
    return result;
}

namespace {

// Writes this crash's report, the first one or one beside a held one, and once it is written calls the program's
// crash callback.
void reportCrash(rdcrash_signal_handler_context* handlerContext, pid_t self, int signal, siginfo_t* info,
                 ucontext_t* context, bool besideHeld) {
    // Kernel-raised signals carry a fault address; for sent ones (abort's SI_TKILL) si_addr holds the sender's id.
    const rdcrash_log_signal_info bsd{signal, info->si_code,
                                      info->si_code > 0 ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0};
    const rdcrash_log_signal_description description{&bsd, nullptr, nullptr};
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_mcontext_init(&state, context);
    const rdcrash_error_t written = besideHeld
                                        ? rdcrash_write_report_beside_held(handlerContext, self, &state, &description)
                                        : rdcrash_write_report(handlerContext, self, &state, &description);
    if (written == RDCRASH_ERR_NONE && handlerContext->callbacks.handleSignal != nullptr) {
        handlerContext->callbacks.handleSignal(info, context, handlerContext->callbacks.context);
    }
}

// Past the wait with the report still unwritten, its writer is held (stopped by a debugger, say): one crash then
// leaves a report of its own beside it instead of none.
void reportBesideHeldWriter(rdcrash_signal_handler_context* handlerContext, pid_t self, int signal, siginfo_t* info,
                            ucontext_t* context) {
    if (rdcrash_claim_report_beside_held(self)) {
        reportCrash(handlerContext, self, signal, info, context, true);
    }
}

} // namespace

bool rdcrash_signal_handler_callback(int signal, siginfo_t* info, ucontext_t* context, void* callbackContext,
                                     RDCrashSignalHandlerCallback* next) {
    auto* handlerContext = static_cast<rdcrash_signal_handler_context*>(callbackContext);
    const pid_t self = rdcrash_thread_current_id();
    const bool fault = handlerContext->faults_as_exceptions && signal != SIGABRT && info->si_code > 0;
    if (fault && !rdcrash_mach_exception_in_handling(self)) {
        // To the bridge, when it was installed after this handler. When it was installed before, it comes back here
        // once it passed the fault on, and the fault is this thread's to report only when the server still holds it.
        const bool handled = RDCrashSignalHandlerForward(next, signal, info, context);
        if (!rdcrash_mach_exception_in_handling(self)) {
            // Answered; or passed on, unanswered, while another crash's report held the server: then it waits for
            // that report as any crash that meets one does.
            if (reportHeldByOther(self)) {
                rdcrash_wait_for_first_crash();
                reportBesideHeldWriter(handlerContext, self, signal, info, context);
            }
            return handled;
        }
        // Already passed on: the report is what remains.
        next = nullptr;
    }
    if (fault && !rdcrash_mach_exception_take_back(self)) {
        // The server reports it; nothing else ends the process once it is done.
        rdcrash_mach_exception_wait_for_handling(self);
        reportBesideHeldWriter(handlerContext, self, signal, info, context);
        return RDCrashSignalHandlerForward(next, signal, info, context);
    }
    switch (rdcrash_claim_report(self)) {
    case RDCrashReportClaim::Claimed:
        reportCrash(handlerContext, self, signal, info, context, false);
        break;
    case RDCrashReportClaim::HeldBySelf:
        // A fault inside the writer: end at once with the default action.
        rdcrash_signal_terminate(signal);
        return true;
    case RDCrashReportClaim::HeldByOther:
        rdcrash_wait_for_first_crash();
        reportBesideHeldWriter(handlerContext, self, signal, info, context);
        break;
    }
    return RDCrashSignalHandlerForward(next, signal, info, context);
}

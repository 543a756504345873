#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"

#include "RDCrashReporter/Source/Crash/RDCrashSignalTermination.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The thread writing the crash report; 0 while none is.
std::atomic<pid_t> reportingThread{0};

// Longest a second crashing thread waits for the first one to end the process before it goes on by itself.
constexpr time_t otherCrashWaitSeconds = 10;

} // namespace

void rdcrash_wait_for_first_crash() {
    std::uint32_t never = 0;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += otherCrashWaitSeconds;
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
    // Whatever lies at the report's name goes first (a link goes, not its target), and the report is a new file
    // of the owner's alone: a link or a pipe planted there can neither redirect nor block it.
    syscall(SYS_unlink, context->path);
    const int descriptor = static_cast<int>(
        syscall(SYS_open, context->path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (descriptor < 0) {
        return RDCRASH_ERR_INTERNAL;
    }
    rdcrash_async_file file;
    rdcrash_async_file_init(&file, descriptor, context->max_report_bytes);
    // Libraries may have come and gone since the list was last brought in step with the loader.
    rdcrash_async_image_list_refresh(context->image_list);
    const rdcrash_error_t result = rdcrash_log_writer_write(&context->writer, crashed_thread, context->image_list,
                                                            &file, signal, current_state);
    rdcrash_log_writer_close(&context->writer);
    const bool closed = rdcrash_async_file_close(&file);
    return closed ? result : RDCRASH_ERR_INTERNAL;
}

bool rdcrash_signal_handler_callback(int signal, siginfo_t* info, ucontext_t* context, void* callbackContext,
                                     RDCrashSignalHandlerCallback* next) {
    auto* handlerContext = static_cast<rdcrash_signal_handler_context*>(callbackContext);
    if (handlerContext->faults_as_exceptions && signal != SIGABRT && info->si_code > 0) {
        return RDCrashSignalHandlerForward(next, signal, info, context);
    }
    const pid_t self = rdcrash_thread_current_id();
    switch (rdcrash_claim_report(self)) {
    case RDCrashReportClaim::Claimed:
        break;
    case RDCrashReportClaim::HeldBySelf:
        // A fault inside the writer: end at once with the default action.
        rdcrash_signal_terminate(signal);
        return true;
    case RDCrashReportClaim::HeldByOther:
        rdcrash_wait_for_first_crash();
        return RDCrashSignalHandlerForward(next, signal, info, context);
    }
    // Kernel-raised signals carry a fault address; for sent ones (abort's SI_TKILL) si_addr holds the sender's id.
    const rdcrash_log_signal_info bsd{signal, info->si_code,
                                      info->si_code > 0 ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0};
    const rdcrash_log_signal_description description{&bsd, nullptr, nullptr};
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_mcontext_init(&state, context);
    if (rdcrash_write_report(handlerContext, self, &state, &description) == RDCRASH_ERR_NONE &&
        handlerContext->callbacks.handleSignal != nullptr) {
        handlerContext->callbacks.handleSignal(info, context, handlerContext->callbacks.context);
    }
    return RDCrashSignalHandlerForward(next, signal, info, context);
}

#include "RDCrashReporter/Source/Crash/RDCrashMachCapture.h"

#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionForward.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// The faulting thread whose exception the server is at, negated once the server has begun its report; 0 while it is
// at none, or once the faulting thread took it back. The server handles one at a time.
std::atomic<pid_t> exceptionInHandling{0};

// Marks the server at a thread's exception while it lives, and wakes that thread once it is done.
class ExceptionInHandling {
public:
    explicit ExceptionInHandling(pid_t faultingThread) : m_faultingThread(faultingThread) {
        exceptionInHandling.store(faultingThread);
    }
    // False when the faulting thread took its fault back to report it itself.
    bool beginReport() {
        pid_t expected = m_faultingThread;
        return exceptionInHandling.compare_exchange_strong(expected, -m_faultingThread);
    }
    ~ExceptionInHandling() {
        exceptionInHandling.store(0);
        syscall(SYS_futex, reinterpret_cast<pid_t*>(&exceptionInHandling), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
                nullptr, 0);
    }
    ExceptionInHandling(const ExceptionInHandling&) = delete;
    ExceptionInHandling& operator=(const ExceptionInHandling&) = delete;

private:
    pid_t m_faultingThread;
};

// The software exceptions' codes beside EXC_UNIX_BAD_SYSCALL: a write to a closed pipe, an abort, a kill.
constexpr mach_exception_data_type_t ExceptionUnixBadPipe = 0x10001;
constexpr mach_exception_data_type_t ExceptionUnixAbort = 0x10002;
constexpr mach_exception_data_type_t ExceptionSoftSignal = 0x10003;

int softwareSignal(mach_exception_data_type_t code) {
    switch (code) {
    case EXC_UNIX_BAD_SYSCALL:
        return SIGSYS;
    case ExceptionUnixBadPipe:
        return SIGPIPE;
    case ExceptionSoftSignal:
        return SIGKILL;
    case ExceptionUnixAbort:
    default:
        return SIGABRT;
    }
}

// A floating-point error's code from the status flags in its subcode, the cause first as the kernel picks it.
int floatingPointCode(mach_exception_data_type_t flags) {
    if ((flags & EXC_I386_FP_INVALID) != 0) {
        return FPE_FLTINV;
    }
    if ((flags & EXC_I386_FP_DIVIDE_BY_ZERO) != 0) {
        return FPE_FLTDIV;
    }
    if ((flags & EXC_I386_FP_OVERFLOW) != 0) {
        return FPE_FLTOVF;
    }
    if ((flags & (EXC_I386_FP_UNDERFLOW | EXC_I386_FP_DENORMAL)) != 0) {
        return FPE_FLTUND;
    }
    if ((flags & EXC_I386_FP_INEXACT) != 0) {
        return FPE_FLTRES;
    }
    return FPE_FLTINV;
}

struct MachReportWrite {
    rdcrash_signal_handler_context* context;
    pid_t crashed_thread;
    const rdcrash_log_signal_description* description;
};

rdcrash_error_t writeWithServerState(rdcrash_async_thread_state* state, void* argument) {
    const auto* write = static_cast<const MachReportWrite*>(argument);
    return rdcrash_write_report(write->context, write->crashed_thread, state, write->description);
}

} // namespace

bool rdcrash_async_mach_exception_get_siginfo(exception_type_t exceptionType,
                                              const mach_exception_data_type_t* codes,
                                              mach_msg_type_number_t codeCount, int /*cpuType*/,
                                              rdcrash_log_signal_info* info) {
    if (codeCount < 2) {
        return false;
    }
    const mach_exception_data_type_t code = codes[0];
    const auto address = static_cast<std::uint64_t>(codes[1]);
    // Faults carry the kernel's own signal code in their exception code (the Mach layer made them from it); a
    // protection failure is this kernel's SEGV_ACCERR. Emulation exceptions have no signal here.
    switch (exceptionType) {
    case EXC_BAD_ACCESS:
        if (code == KERN_INVALID_ADDRESS || code == KERN_PROTECTION_FAILURE || code == EXC_I386_GPFLT) {
            const int segvCode = code == KERN_INVALID_ADDRESS      ? int{SEGV_MAPERR}
                                 : code == KERN_PROTECTION_FAILURE ? int{SEGV_ACCERR}
                                                                   : int{SI_KERNEL};
            *info = {SIGSEGV, segvCode, address};
        } else {
            *info = {SIGBUS, code == EXC_I386_ALIGNFLT ? BUS_ADRALN : BUS_ADRERR, address};
        }
        return true;
    case EXC_BAD_INSTRUCTION:
        *info = {SIGILL, ILL_ILLOPN, address};
        return true;
    case EXC_ARITHMETIC:
        *info = {SIGFPE,
                 code == EXC_I386_DIV    ? int{FPE_INTDIV}
                 : code == EXC_I386_INTO ? int{FPE_INTOVF}
                                         : floatingPointCode(codes[1]),
                 address};
        return true;
    case EXC_BREAKPOINT:
        // The breakpoint instruction (int3) is SI_KERNEL on this kernel, as the signal mode reports it.
        *info = {SIGTRAP, code == EXC_I386_SGL ? int{TRAP_TRACE} : int{SI_KERNEL}, address};
        return true;
    case EXC_SOFTWARE:
        *info = {softwareSignal(code), 0, address};
        return true;
    default:
        return false;
    }
}

bool rdcrash_mach_exception_in_handling(pid_t faulting_thread) {
    const pid_t handled = exceptionInHandling.load();
    return faulting_thread != 0 && (handled == faulting_thread || handled == -faulting_thread);
}

bool rdcrash_mach_exception_take_back(pid_t faulting_thread) {
    pid_t expected = faulting_thread;
    return exceptionInHandling.compare_exchange_strong(expected, 0) || expected != -faulting_thread;
}

void rdcrash_mach_exception_wait_for_handling(pid_t faulting_thread) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += RDCrashOtherCrashWaitSeconds;
    for (pid_t handled = exceptionInHandling.load(); handled == faulting_thread || handled == -faulting_thread;
         handled = exceptionInHandling.load()) {
        if (syscall(SYS_futex, reinterpret_cast<pid_t*>(&exceptionInHandling), FUTEX_WAIT_BITSET_PRIVATE, handled,
                    &deadline, nullptr, FUTEX_BITSET_MATCH_ANY) != 0 &&
            errno == ETIMEDOUT) {
            return;
        }
    }
}

kern_return_t rdcrash_mach_exception_callback(task_t task, thread_t thread, exception_type_t exceptionType,
                                              mach_exception_data_type_t* codes, mach_msg_type_number_t codeCount,
                                              void* rawContext) {
    auto* context = static_cast<rdcrash_signal_handler_context*>(rawContext);
    ExceptionInHandling inHandling(mach_thread_kernel_id(thread));
    if (RDCrashMachExceptionForward(task, thread, exceptionType, codes, codeCount, &context->previous_mach_ports) ==
        KERN_SUCCESS) {
        return KERN_SUCCESS;
    }
    rdcrash_log_signal_info signal{};
    if (!rdcrash_async_mach_exception_get_siginfo(exceptionType, codes, codeCount, -1, &signal)) {
        return KERN_FAILURE;
    }
    const rdcrash_log_mach_info mach{static_cast<std::uint64_t>(exceptionType),
                                     reinterpret_cast<const std::uint64_t*>(codes), codeCount};
    // The faulting thread's stop would show it waiting for this reply; the Mach layer kept the fault's registers. A
    // faulting thread whose wait for the reply ended has left them, or takes its fault back, and reports it itself.
    rdcrash_async_thread_state fault;
    if (rdcrash_async_thread_state_mach_thread_init(&fault, thread) != RDCRASH_ERR_NONE || !inHandling.beginReport()) {
        return KERN_FAILURE;
    }
    // The first faulting thread ends the process once answered: an exception queued after it must not cut that
    // report short while the process dies, and one that meets an abort's report waits for the abort to end it.
    switch (rdcrash_claim_report(rdcrash_thread_current_id())) {
    case RDCrashReportClaim::Claimed:
        break;
    case RDCrashReportClaim::HeldBySelf:
        return KERN_FAILURE;
    case RDCrashReportClaim::HeldByOther:
        rdcrash_wait_for_first_crash();
        return KERN_FAILURE;
    }
    const rdcrash_log_signal_description description{&signal, &mach, &fault};
    // The server thread's own state stands for the calling thread in the report.
    MachReportWrite write{context, mach_thread_kernel_id(thread), &description};
    if (rdcrash_async_thread_state_current(writeWithServerState, &write) != RDCRASH_ERR_NONE) {
        return KERN_FAILURE;
    }
    if (context->callbacks.handleSignal != nullptr) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        info.si_signo = signal.signo;
        info.si_code = signal.code;
        info.si_addr = reinterpret_cast<void*>(signal.address);
        // A machine context of all zeros: the faulting thread's registers are not the server's to hand out.
        ucontext_t zeroContext;
        std::memset(&zeroContext, 0, sizeof zeroContext);
        context->callbacks.handleSignal(&info, &zeroContext, context->callbacks.context);
    }
    return KERN_FAILURE;
}

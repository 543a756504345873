#include "RDCrashReporter/Source/Crash/RDCrashMachCapture.h"

#include "RDCrashReporter/Source/Crash/RDCrashReportCapture.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionForward.h"

#include <csignal>
#include <cstring>
#include <ucontext.h>

bool rdcrash_async_mach_exception_get_siginfo(exception_type_t exceptionType,
                                              const mach_exception_data_type_t* codes,
                                              mach_msg_type_number_t codeCount, int /*cpuType*/,
                                              rdcrash_log_signal_info* info) {
    const mach_exception_data_type_t code = codeCount > 0 ? codes[0] : 0;
    info->address = codeCount > 1 ? static_cast<std::uint64_t>(codes[1]) : 0;
    switch (exceptionType) {
    case EXC_BAD_ACCESS:
        if (code == KERN_INVALID_ADDRESS || code == KERN_PROTECTION_FAILURE || code == EXC_I386_GPFLT) {
            info->signo = SIGSEGV;
            info->code = code == KERN_INVALID_ADDRESS      ? int{SEGV_MAPERR}
                         : code == KERN_PROTECTION_FAILURE ? int{SEGV_ACCERR}
                                                           : int{SI_KERNEL};
        } else {
            info->signo = SIGBUS;
            info->code = code == EXC_I386_ALIGNFLT ? BUS_ADRALN : BUS_ADRERR;
        }
        return true;
    case EXC_BAD_INSTRUCTION:
        *info = {SIGILL, ILL_ILLOPN, info->address};
        return true;
    case EXC_ARITHMETIC:
        *info = {SIGFPE, code == EXC_I386_DIV ? FPE_INTDIV : code == EXC_I386_INTO ? FPE_INTOVF : FPE_FLTINV,
                 info->address};
        return true;
    case EXC_BREAKPOINT:
        *info = {SIGTRAP, code == EXC_I386_SGL ? TRAP_TRACE : TRAP_BRKPT, info->address};
        return true;
    case EXC_SOFTWARE:
        if (code == EXC_UNIX_BAD_SYSCALL) {
            *info = {SIGSYS, 0, info->address};
            return true;
        }
        return false;
    default:
        return false;
    }
}

kern_return_t rdcrash_mach_exception_callback(task_t task, thread_t thread, exception_type_t exceptionType,
                                              mach_exception_data_type_t* codes, mach_msg_type_number_t codeCount,
                                              void* rawContext) {
    auto* context = static_cast<rdcrash_signal_handler_context*>(rawContext);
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
    // The faulting thread's stop would show it waiting for this reply; the Mach layer kept the fault's registers.
    rdcrash_async_thread_state fault;
    const bool faultKept = rdcrash_async_thread_state_mach_thread_init(&fault, thread) == RDCRASH_ERR_NONE;
    const rdcrash_log_signal_description description{&signal, &mach, faultKept ? &fault : nullptr};
    // The server thread's own state stands for the calling thread in the report.
    ucontext_t current;
    getcontext(&current);
    if (rdcrash_write_report(context, mach_thread_kernel_id(thread), &current, &description) != RDCRASH_ERR_NONE) {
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

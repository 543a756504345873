#include "Platform/Mach/MachFaultBridge.h"

#include <cstdint>

namespace machlayer {
namespace {

// The status flag behind the kernel's code for a floating-point fault (the kernel derived the code from it).
mach_exception_data_type_t floatingPointFlag(int code) {
    switch (code) {
    case FPE_FLTDIV:
        return EXC_I386_FP_DIVIDE_BY_ZERO;
    case FPE_FLTOVF:
        return EXC_I386_FP_OVERFLOW;
    case FPE_FLTUND:
        return EXC_I386_FP_UNDERFLOW;
    case FPE_FLTRES:
        return EXC_I386_FP_INEXACT;
    default:
        return EXC_I386_FP_INVALID;
    }
}

} // namespace

bool machExceptionForSignal(int signal, const siginfo_t* info, MachException* exception) {
    // Only the kernel's own signals are faults.
    if (info->si_code <= 0) {
        return false;
    }
    const auto address = static_cast<mach_exception_data_type_t>(reinterpret_cast<std::uintptr_t>(info->si_addr));
    switch (signal) {
    case SIGSEGV:
        // A general-protection fault (SI_KERNEL) carries no address, as on the original kernel.
        *exception = info->si_code == SEGV_MAPERR   ? MachException{EXC_BAD_ACCESS, {KERN_INVALID_ADDRESS, address}}
                     : info->si_code == SEGV_ACCERR ? MachException{EXC_BAD_ACCESS, {KERN_PROTECTION_FAILURE, address}}
                                                    : MachException{EXC_BAD_ACCESS, {EXC_I386_GPFLT, 0}};
        return true;
    case SIGBUS:
        *exception = info->si_code == BUS_ADRALN ? MachException{EXC_BAD_ACCESS, {EXC_I386_ALIGNFLT, address}}
                                                 : MachException{EXC_BAD_ACCESS, {KERN_MEMORY_ERROR, address}};
        return true;
    case SIGILL:
        *exception = {EXC_BAD_INSTRUCTION, {EXC_I386_INVOP, 0}};
        return true;
    case SIGFPE:
        *exception = info->si_code == FPE_INTDIV   ? MachException{EXC_ARITHMETIC, {EXC_I386_DIV, 0}}
                     : info->si_code == FPE_INTOVF ? MachException{EXC_ARITHMETIC, {EXC_I386_INTO, 0}}
                                                   : MachException{EXC_ARITHMETIC,
                                                                   {EXC_I386_EXTERR, floatingPointFlag(info->si_code)}};
        return true;
    case SIGTRAP:
        // The breakpoint instruction (int3) comes as SI_KERNEL: the original kernel's breakpoint exception.
        *exception = info->si_code == TRAP_TRACE ? MachException{EXC_BREAKPOINT, {EXC_I386_SGL, address}}
                                                 : MachException{EXC_BREAKPOINT, {EXC_I386_BPT, address}};
        return true;
    case SIGSYS:
        *exception = {EXC_SOFTWARE, {EXC_UNIX_BAD_SYSCALL, 0}};
        return true;
    default:
        return false;
    }
}

} // namespace machlayer

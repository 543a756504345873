#pragma once

// The fault bridge: while any exception port is registered, the fatal signals of a fault (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTRAP, SIGSYS raised by the kernel) become exception requests to the faulting thread's registration,
// then the task's. The faulting thread waits for the reply (within ExceptionReplyTimeLimit); success resumes it,
// failure hands the signal to the handler that was installed before the bridge, or ends the process with the signal's
// default action. In a child forked without exec, a registration whose receive right no thread of the child has
// received on since is the parent's: the exception is not raised there. Signals sent
// by a process (kill, raise) are not faults and pass untouched. The handler runs on the thread's alternate signal
// stack when it has one (so a stack overflow is raised too) and needs about 12 KiB of it; with less than 32 KiB left
// there, it goes on on the process's crash stack. RUNS-DURING-CRASH: the signal handler uses only the port table
// and stack buffers.

#include "Platform/Mach/Mach.h"

#include <signal.h>

namespace machlayer {

struct MachException {
    exception_type_t type;
    mach_exception_data_type_t codes[2];
};

// The exception the original kernel reports for a fault signal; false for a signal that is no fault.
bool machExceptionForSignal(int signal, const siginfo_t* info, MachException* exception);

// Installs the bridge's signal handlers once; later calls do nothing.
void installFaultBridge();

} // namespace machlayer

#pragma once

// The crash path of Mach mode: the exception server's handler. RUNS-DURING-CRASH: it runs on the server thread
// while the faulting thread waits for the reply; it allocates nothing and takes no lock.

#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"

#include "Platform/Mach/Mach.h"

// The signal the kernel turns the exception into, with its code and the fault address (always the subcode,
// codes[1]); false for an exception that becomes no signal or comes with fewer than two codes. `cpuType` is not
// used (callers pass -1, this machine).
bool rdcrash_async_mach_exception_get_siginfo(exception_type_t exceptionType,
                                              const mach_exception_data_type_t* codes,
                                              mach_msg_type_number_t codeCount, int cpuType,
                                              rdcrash_log_signal_info* info);

// Whether the exception server is still at the exception of `faulting_thread` (forwarding it, or writing its report):
// true for a faulting thread whose wait for the reply ended first.
bool rdcrash_mach_exception_in_handling(pid_t faulting_thread);
// Such a faulting thread takes its fault back, to report it itself: true unless the server has begun reporting it.
bool rdcrash_mach_exception_take_back(pid_t faulting_thread);
// Until the server is done with that thread's exception (its report written and the crash callback called), at most
// as long as a thread waits for another's crash.
void rdcrash_mach_exception_wait_for_handling(pid_t faulting_thread);

// Forwards to the earlier handlers first (their success ends here, with no report); otherwise the first such
// exception of the process writes the report with the faulting thread as the crashed one, calls the post-crash callback, and answers KERN_FAILURE so the
// fault goes on to end the process by its signal. `context` is the rdcrash_signal_handler_context.
kern_return_t rdcrash_mach_exception_callback(task_t task, thread_t thread, exception_type_t exceptionType,
                                              mach_exception_data_type_t* codes, mach_msg_type_number_t codeCount,
                                              void* context);

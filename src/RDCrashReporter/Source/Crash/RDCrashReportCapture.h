#pragma once
// The process-wide state the crash path runs on, prepared when the reporter is enabled, and the crash path itself.
// RUNS-DURING-CRASH: every function but rdcrash_shared_handler_context. They allocate nothing and take no
// lock; only the first crashing thread writes, the others wait (with a time limit) for the process to end, and past
// that limit one of them writes a report of its own beside the held one.
#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"
#include "RDCrashReporter/Source/Crash/RDCrashReportFolder.h"
#include "RDCrashReporter/Source/Crash/RDCrashReporterCallbacks.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"
#include "RDCrashReporter/Source/Mach/RDCrashMachExceptionForward.h"

#include <ctime>

// The report's name in the reporter's folder, and the temporary names it is written under first
// (RDCrashReportTemporaryPrefix, the process id, a dot and a random part, RDCrashReportTemporarySuffix).
constexpr const char RDCrashReportName[] = "live_report.rdcrash";
constexpr const char RDCrashReportTemporaryPrefix[] = ".live_report.rdcrash.";
constexpr const char RDCrashReportTemporarySuffix[] = ".tmp";

struct rdcrash_signal_handler_context {
    rdcrash_log_writer_t writer;
    // The reporter's folder, held open since enabling: the report is made, renamed and removed through it, so a
    // folder moved away or swapped for a link since cannot redirect it.
    rdcrash_report_folder folder;
    // 0 for none; the process's file-size limit caps the report too.
    std::uint64_t max_report_bytes;
    rdcrash_async_image_list* image_list;
    RDCrashReporterCallbacks callbacks;
    // The exception handlers registered before ours, in Mach mode; all zero otherwise.
    rdcrash_mach_exception_port_set previous_mach_ports;
    // Mach mode: faults reach the exception server, and the signal handler reports only signals that are no fault.
    bool faults_as_exceptions;
};

// The one context of the process.
rdcrash_signal_handler_context& rdcrash_shared_handler_context();

// Stops the other threads first, then writes one report into a new file of mode 0600 under a temporary name in the
// context's folder and, once it is whole and closed, renames it over RDCrashReportName: whatever stood there (an
// earlier report, a link) stays until a whole report replaces it, and no partial file ever stands at that name.
// `current_state` stands for the calling thread. SIGXFSZ cannot end the process meanwhile. Returns
// RDCRASH_ERR_INTERNAL, with the temporary file removed, when the report cannot be written whole (a full disk, a
// size cap too small for its signal), and without writing anything when the folder is no longer found.
rdcrash_error_t rdcrash_write_report(rdcrash_signal_handler_context* context, pid_t crashed_thread,
                                     const rdcrash_async_thread_state* current_state,
                                     const rdcrash_log_signal_description* signal);

// Which crash writes the report: the first thread to claim it does, in either mode (an abort reaches the signal
// handler also in Mach mode, where faults reach the exception server).
enum class RDCrashReportClaim { Claimed, HeldBySelf, HeldByOther };
RDCrashReportClaim rdcrash_claim_report(pid_t self);
// Longest a crash that another thread reports waits for it.
constexpr time_t RDCrashOtherCrashWaitSeconds = 10;
// For a crash that another thread reports: returns when the process has not ended within a time limit (the first
// crash's stop of this thread does not end the wait).
void rdcrash_wait_for_first_crash();

// For a crash that waited out another thread's report (rdcrash_wait_for_first_crash) and found it still unwritten:
// true for the one thread that then writes a report beside it.
bool rdcrash_claim_report_beside_held(pid_t self);
// Writes that report as rdcrash_write_report does, with storage of its own (the held writer may go on at any time),
// of the threads the crash's stop stopped, the held writer among them without registers.
rdcrash_error_t rdcrash_write_report_beside_held(rdcrash_signal_handler_context* context, pid_t crashed_thread,
                                                 const rdcrash_async_thread_state* current_state,
                                                 const rdcrash_log_signal_description* signal);

// The callback registered for the crash signals: writes the report, calls the post-crash callback, then passes the
// signal on to the handler installed before (or, without one, lets it end the process). In Mach mode a fault the
// kernel raised (si_code > 0; an abort excepted) is passed on, to the fault bridge that makes it an exception, and
// reported here only when the exception server still holds it past the faulting thread's wait for the reply (in an
// earlier handler of the program's, or a report held up).
bool rdcrash_signal_handler_callback(int signal, siginfo_t* info, ucontext_t* context, void* callbackContext,
                                     RDCrashSignalHandlerCallback* next);

#pragma once
// The process-wide signal machinery: one handler per registered signal, running on the thread's alternate stack (or,
// when that leaves it less than RDCrashSignalMinimumStackSize, on the process's crash stack, reserved when the first
// handler is registered), that passes each delivered signal along a chain of callbacks (newest first) ending in
// whatever handler was installed before. When nothing handles a signal, its default action is restored, the signal
// unblocked and raised again, so the process ends with the status it would have had without this handler.
// RUNS-DURING-CRASH: rdcrash_signal_handler, the chain and RDCrashSignalHandlerForward. Registration, reset and
// prepareCurrentThread allocate and lock and never run while crashing.
#include "RDCrashReporter/Source/Crash/RDCrashAlternateStack.h"
#include "RDCrashReporter/Source/Foundation/RDCrashError.h"

#include <csignal>
#include <cstddef>
#include <optional>

// Handed to a callback: continues the chain behind it.
struct RDCrashSignalHandlerCallback {
    bool (*routine)(int signal, siginfo_t* info, ucontext_t* context, void* entry);
    void* entry;
};

// Returns true when it handled the signal; `next` is none for the last entry.
using rdcrash_signal_callback = bool (*)(int signal, siginfo_t* info, ucontext_t* context, void* callbackContext,
                                         RDCrashSignalHandlerCallback* next);

// Passes the signal on to the rest of the chain; false when there is none.
bool RDCrashSignalHandlerForward(RDCrashSignalHandlerCallback* next, int signal, siginfo_t* info,
                                 ucontext_t* context);

// The synchronous crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP): a fault on a thread that blocks its
// signal ends the process at once, unreported. Unblocks them on the calling thread (and so on the threads it starts
// from then on); true when any of them was blocked.
bool rdcrash_signal_unblock_synchronous_signals();

class RDCrashSignalHandler {
public:
    static RDCrashSignalHandler& sharedHandler();

    // Installs the handler for the signal (once per signal) and prepends the callback to the chain, so that the
    // most recent registration is called first. The chain is shared by every signal, so a callback registered
    // again with the same context (for another signal) keeps its one place.
    bool registerHandlerForSignal(int signal, rdcrash_signal_callback callback, void* callbackContext,
                                  std::optional<RDCrashError>* error);

    // Empties the callback chain and the saved previous actions; the installed handlers stay.
    static void resetHandlers();

    // Gives the calling thread the reporter's alternate stack unless its own is usable (see RDCrashAlternateStack.h);
    // the error is built only when asked for.
    static bool prepareCurrentThread(std::optional<RDCrashError>* error);

private:
    RDCrashSignalHandler() = default;
};

// The routine installed as the signal action.
void rdcrash_signal_handler(int signal, siginfo_t* info, void* context);

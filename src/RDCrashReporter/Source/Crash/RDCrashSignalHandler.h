#pragma once
// The process-wide signal machinery: one handler per registered signal, running on the thread's alternate stack,
// that passes each delivered signal along a chain of callbacks (newest first) ending in whatever handler was
// installed before. When nothing handles a signal, its default action is restored, the signal unblocked and raised
// again, so the process ends with the status it would have had without this handler.
// RUNS-DURING-CRASH: rdcrash_signal_handler, the chain and RDCrashSignalHandlerForward. Registration, reset and
// prepareCurrentThread allocate and lock and never run while crashing.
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

// The size of each thread's alternate signal stack, well above this kernel's MINSIGSTKSZ.
constexpr std::size_t RDCrashSignalAlternateStackSize = 65536;

// Code that runs on a new thread before the program's start routine, perhaps before a sanitizer's runtime has set
// the thread up: not instrumented.
#define RDCRASH_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))

// Maps a fresh stack of RDCrashSignalAlternateStackSize bytes and makes it the calling thread's alternate signal
// stack, describing it in `installed`; it is unmapped when the thread ends. Raw system calls and the thread's own
// thread-specific value: safe inside a signal handler, and on a new thread before any interposed pthread_create has
// set the thread up. False with errno on failure (nothing stays mapped). Allocates nothing.
RDCRASH_NO_SANITIZE bool rdcrash_signal_install_alternate_stack(stack_t* installed);

// Gives the calling thread its alternate stack unless it has one from here already; false with errno when it cannot
// (the thread then runs without). Allocates nothing and never throws.
RDCRASH_NO_SANITIZE bool rdcrash_signal_prepare_current_thread();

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

    // Gives the calling thread its own alternate stack, once; later calls on the same thread do nothing. The stack
    // is released when the thread ends. The error is built only when asked for.
    static bool prepareCurrentThread(std::optional<RDCrashError>* error);

private:
    RDCrashSignalHandler() = default;
};

// The routine installed as the signal action.
void rdcrash_signal_handler(int signal, siginfo_t* info, void* context);

#pragma once
// Each thread's alternate signal stack, where the reporter's handler (and the Mach layer's fault bridge) run, so that
// a stack overflow is reported too. A stack the program installed itself is kept when it holds at least
// RDCrashSignalMinimumStackSize bytes; a smaller one cannot hold the handler and is replaced by the reporter's own.
// The reporter's stacks have an inaccessible guard page below them and are unmapped when their thread ends.
// Everything here allocates nothing and makes raw system calls: safe inside a signal handler, and on a new thread
// before any interposed pthread_create has set the thread up.
#include <csignal>
#include <cstddef>
#include <ucontext.h>

// Code that runs on a new thread before the program's start routine, perhaps before a sanitizer's runtime has set
// the thread up: not instrumented.
#define RDCRASH_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))

// The usable size of the reporter's stacks: room for the handler, also below a handler of the program's own that
// ran on the stack and crashed deep in it. Address space only: pages never touched cost no memory.
constexpr std::size_t RDCrashSignalAlternateStackSize = 256 * 1024;
// The least the reporter's handler needs of a stack, with room to spare: the writer in signal mode, the fault
// bridge in Mach mode.
constexpr std::size_t RDCrashSignalMinimumStackSize = 64 * 1024;

// Whether the alternate stack `stack` describes (as sigaltstack gives it) is enabled and large enough.
RDCRASH_NO_SANITIZE bool rdcrash_signal_alternate_stack_usable(const stack_t* stack);

// Maps a fresh stack and makes it the calling thread's alternate stack, describing it in `installed`. Inside a
// signal handler that blocks every signal, `returning` is the context the handler returns to: the stack is stored
// there too, as the kernel may restore the alternate stack saved there on return; the handler may run on the stack
// it replaces. The stack is unmapped when the thread ends, but for a thread made by clone without thread storage of
// its own, which has no end to run anything at. False with errno on failure (nothing stays mapped).
RDCRASH_NO_SANITIZE bool rdcrash_signal_install_alternate_stack(stack_t* installed, ucontext_t* returning);

// Gives the calling thread the reporter's stack unless its own is usable; false with errno when it cannot (the
// thread then runs without). Never throws.
RDCRASH_NO_SANITIZE bool rdcrash_signal_prepare_current_thread();

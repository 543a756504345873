#pragma once
// The process's crash stack: where a crash signal's handler goes on when the stack the kernel gave it has too little
// room left, as when a runtime or a library installed a small alternate signal stack of its own (this system's
// SIGSTKSZ is 8 KiB). One is enough for the process, as one crash is handled at a time: a second thread that needs it
// meanwhile waits for it in one of a few small waiting rooms reserved with it or, when all are taken, on its own
// stack with every signal blocked, so that it never needs more of that stack than its fault took. Past a time limit
// the waiting thread goes on on a second crash stack, never where it waited. Each crash stack is 256 KiB of address
// space (pages never touched cost no memory); each stack has an inaccessible guard page below it.

#include <csignal>
#include <cstddef>
#include <ucontext.h>

namespace signalstack {

// Maps the crash stack once for the process; later calls only answer. False with errno when it cannot be mapped
// (handlers then run where the kernel puts them).
bool reserveCrashStack();

// RUNS-DURING-CRASH. Calls handler(signal, info, context) from the signal handler it was delivered to, whose action
// blocks every signal (blockEverySignal): where it runs when at least `needed` bytes are left below it on the
// alternate stack, else on the crash stack. Signals are let in again (as the action's own mask would have let them)
// only once the handler stands where it runs or waits, so that none lands on a small stack of the thread's own. Also in place when the
// handler runs on no alternate stack (the thread's own stack, of unknown bounds), on a stack reserved here (a handler
// called by another, or a signal while the stack is in use), or without a crash stack; on the second crash stack when
// another thread holds the first beyond the time limit.
void runWithStackRoom(int signal, siginfo_t* info, void* context, std::size_t needed,
                      void (*handler)(int, siginfo_t*, void*));

// The mask of an action whose handler calls runWithStackRoom.
void blockEverySignal(struct sigaction* action);

} // namespace signalstack

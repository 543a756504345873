#pragma once
// How a signal that the crash callbacks did not absorb ends up where it would have without them.
// RUNS-DURING-CRASH: both functions use only sigaction, sigprocmask and tgkill.
#include <csignal>

// Hands the signal to the action saved before ours: it is installed again (so that a repeated fault reaches it
// as it would have), then an SA_SIGINFO handler gets the original three arguments and a plain one the signal
// number. Returns false when the saved action is the default one, or "ignore" for a fault the kernel raised
// (ignoring cannot resume a faulting instruction): the caller must then terminate. "Ignore" for a signal sent by
// a process keeps it ignored and returns true.
bool rdcrash_signal_pass_to_previous_action(int signal, siginfo_t* info, ucontext_t* context,
                                            const struct sigaction* previous);

// Restores the default action, unblocks the signal and sends it to the calling thread, so the process ends with
// that signal's status (and core dump setting). Returns only when the default action does not end the process.
void rdcrash_signal_terminate(int signal);

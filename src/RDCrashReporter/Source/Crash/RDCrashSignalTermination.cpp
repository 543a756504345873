/*
 * Settles a signal in one of two ways: it goes to the action saved earlier or, when that returns
 * false and the caller turns to rdcrash_signal_terminate, to the default action.
 */
#include "RDCrashReporter/Source/Crash/RDCrashSignalTermination.h"

#include <sys/syscall.h>
#include <unistd.h>

bool rdcrash_signal_pass_to_previous_action(int signal, siginfo_t* info, ucontext_t* context,
                                            const struct sigaction* previous) {
    if ((previous->sa_flags & SA_SIGINFO) != 0) {
        // SIG_DFL is a null pointer, so a default action saved with SA_SIGINFO set ends up here.
        if (previous->sa_sigaction == nullptr) {
            return false;
        }
        sigaction(signal, previous, nullptr);
        previous->sa_sigaction(signal, info, context);
        return true;
    }
    if (previous->sa_handler == SIG_DFL) {
        return false;
    }
    if (previous->sa_handler == SIG_IGN) {
        // A SEGV_MAPERR fault has code 1 and gives false; a signal from kill() has code 0 and
        // counts as handled.
        return info == nullptr || info->si_code <= 0;
    }
    sigaction(signal, previous, nullptr);
    previous->sa_handler(signal);
    return true;
}

void rdcrash_signal_terminate(int signal) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    // Must come before the signal is sent, or our handler would receive it again.
    sigaction(signal, &defaultAction, nullptr);

    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal);
    // Delivered as soon as it is unblocked, on this thread, under the default action.
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signal);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
}

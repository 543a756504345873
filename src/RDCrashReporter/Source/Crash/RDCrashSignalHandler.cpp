/*
 * Installs one handler for each registered signal and runs its deliveries through a shared chain
 * of callbacks. rdcrash_signal_handler secures stack room, handleDeliveredSignal starts the chain
 * at its head, and a callback decides whether to forward to the entries behind it. The
 * previousActionCallback entries at the tail hand the signal to the action saved at installation;
 * if the chain returns false, rdcrash_signal_terminate takes over. Both lists in
 * SharedHandlerContext are changed only under registerHandlers, while handlers read them without
 * that lock, between set_reading(true) and set_reading(false).
 */
#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"

#include "Platform/SignalStack/CrashStack.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncList.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalTermination.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"

#include <cerrno>
#include <mutex>
#include <pthread.h>

namespace {

struct rdcrash_signal_user_callback {
    rdcrash_signal_callback callback;
    void* context;
};

// The action that stood for the signal before ours. An entry here also marks the signal as already
// installed.
struct rdcrash_signal_handler_action {
    int signal;
    struct sigaction action;
};

struct SharedHandlerContext {
    rdcrash::async::async_list<rdcrash_signal_user_callback> callbacks;
    rdcrash::async::async_list<rdcrash_signal_handler_action> previousActions;
};

SharedHandlerContext& sharedContext() {
    // Never destroyed: a crash during exit must still find the chain.
    static SharedHandlerContext* context = new SharedHandlerContext;
    return *context;
}

// Serializes registration and reset. It is not recursive, so registerHandlerForSignal locks it
// only after registerHandlerWithSignal has let it go.
std::mutex registerHandlers;

// RUNS-DURING-CRASH
bool previousActionCallback(int signal, siginfo_t* info, ucontext_t* context, void*,
                            RDCrashSignalHandlerCallback* next) {
    // Entries further down the chain get their turn first; the saved action is looked up only when
    // none of them handled the signal.
    if (next != nullptr && RDCrashSignalHandlerForward(next, signal, info, context)) {
        return true;
    }
    auto& actions = sharedContext().previousActions;
    actions.set_reading(true);
    bool found = false;
    struct sigaction previous {};
    for (auto* node = actions.next(nullptr); node != nullptr; node = actions.next(node)) {
        if (node->value.signal == signal) {
            // Copied out of the node, so that this list is no longer being read while the earlier
            // handler runs, which may never return.
            previous = node->value.action;
            found = true;
            break;
        }
    }
    actions.set_reading(false);
    return found && rdcrash_signal_pass_to_previous_action(signal, info, context, &previous);
}

// RUNS-DURING-CRASH
bool internalCallbackIterator(int signal, siginfo_t* info, ucontext_t* context, void* entry) {
    auto& callbacks = sharedContext().callbacks;
    using Node = std::remove_pointer_t<decltype(callbacks.next(nullptr))>;
    callbacks.set_reading(true);
    Node* current = callbacks.next(static_cast<Node*>(entry));
    bool handled = false;
    if (current != nullptr) {
        // Lives in this stack frame, so a callback may use `next` only until it returns.
        RDCrashSignalHandlerCallback next{internalCallbackIterator, current};
        const bool hasNext = callbacks.next(current) != nullptr;
        handled = current->value.callback(signal, info, context, current->value.context, hasNext ? &next : nullptr);
    }
    callbacks.set_reading(false);
    return handled;
}

// RUNS-DURING-CRASH
void handleDeliveredSignal(int signal, siginfo_t* info, void* context) {
    if (!internalCallbackIterator(signal, info, static_cast<ucontext_t*>(context), nullptr)) {
        rdcrash_signal_terminate(signal);
    }
}

bool registerHandlerWithSignal(int signal, std::optional<RDCrashError>* error) {
    std::lock_guard lock(registerHandlers);
    if (!RDCrashSignalHandler::prepareCurrentThread(error)) {
        return false;
    }
    if (!signalstack::reserveCrashStack()) {
        rdcrash_populate_posix_error(error, errno, "Could not reserve the crash stack");
        return false;
    }
    SharedHandlerContext& shared = sharedContext();
    // Appended before sigaction below, so that a signal delivered as soon as the handler is
    // installed already finds an entry in the chain.
    shared.callbacks.nasync_append({previousActionCallback, nullptr});

    shared.previousActions.set_reading(true);
    bool installed = false;
    for (auto* node = shared.previousActions.next(nullptr); node != nullptr;
         node = shared.previousActions.next(node)) {
        installed = installed || node->value.signal == signal;
    }
    shared.previousActions.set_reading(false);
    // A second sigaction would return our own handler as the previous action, and passing a signal
    // on would then lead back into this chain.
    if (installed) {
        return true;
    }

    struct sigaction action {};
    action.sa_sigaction = rdcrash_signal_handler;
    // SA_ONSTACK lets a stack overflow be handled: the overflowed stack has no room left for the
    // handler's frame.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    signalstack::blockEverySignal(&action);
    rdcrash_signal_handler_action previous{signal, {}};
    // The same call installs ours and fetches the old action, so no change made by another thread
    // can fall between the two.
    if (sigaction(signal, &action, &previous.action) != 0) {
        rdcrash_populate_posix_error(error, errno, "Failed to register signal handler");
        return false;
    }
    shared.previousActions.nasync_append(previous);
    return true;
}

// Under a raised reader count, so that a handler running meanwhile never stands on freed nodes.
template <typename Value>
void removeAll(rdcrash::async::async_list<Value>& list) {
    list.set_reading(true);
    while (auto* head = list.next(nullptr)) {
        list.nasync_remove_node(head);
    }
    list.set_reading(false);
}

} // namespace

bool RDCrashSignalHandlerForward(RDCrashSignalHandlerCallback* next, int signal, siginfo_t* info,
                                 ucontext_t* context) {
    if (next == nullptr) {
        return false;
    }
    return next->routine(signal, info, context, next->entry);
}

RDCrashSignalHandler& RDCrashSignalHandler::sharedHandler() {
    static RDCrashSignalHandler* handler = new RDCrashSignalHandler;
    return *handler;
}

// Installs the signal first, then puts the callback at the head. Registering A for SIGSEGV and
// then B for SIGBUS gives the order B, A, followed by the previousActionCallback entries; both
// signals run through B and A.
bool RDCrashSignalHandler::registerHandlerForSignal(int signal, rdcrash_signal_callback callback,
                                                    void* callbackContext, std::optional<RDCrashError>* error) {
    if (!registerHandlerWithSignal(signal, error)) {
        return false;
    }
    std::lock_guard lock(registerHandlers);
    auto& callbacks = sharedContext().callbacks;
    // The chain serves every signal: a callback already in it is not added again, or one crash would run it twice.
    callbacks.set_reading(true);
    bool present = false;
    for (auto* node = callbacks.next(nullptr); node != nullptr; node = callbacks.next(node)) {
        // Function and context are compared together: the same function with another context is an
        // entry of its own.
        present = present || (node->value.callback == callback && node->value.context == callbackContext);
    }
    callbacks.set_reading(false);
    if (!present) {
        callbacks.nasync_prepend({callback, callbackContext});
    }
    return true;
}

// With both lists empty, a signal that still reaches the installed handler finds no callback and
// goes straight to rdcrash_signal_terminate.
void RDCrashSignalHandler::resetHandlers() {
    std::lock_guard lock(registerHandlers);
    SharedHandlerContext& shared = sharedContext();
    removeAll(shared.previousActions);
    removeAll(shared.callbacks);
}

bool rdcrash_signal_unblock_synchronous_signals() {
    constexpr int synchronousSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
    sigset_t synchronous;
    sigemptyset(&synchronous);
    for (const int signal : synchronousSignals) {
        sigaddset(&synchronous, signal);
    }
    sigset_t previous;
    // The old mask comes back from the same call, so the result tells what was blocked before the
    // change: with only SIGBUS blocked, the loop below returns true.
    pthread_sigmask(SIG_UNBLOCK, &synchronous, &previous);
    bool blocked = false;
    for (const int signal : synchronousSignals) {
        blocked = blocked || sigismember(&previous, signal) == 1;
    }
    return blocked;
}

bool RDCrashSignalHandler::prepareCurrentThread(std::optional<RDCrashError>* error) {
    if (rdcrash_signal_prepare_current_thread()) {
        return true;
    }
    if (error != nullptr) {
        rdcrash_populate_posix_error(error, errno, "Could not initialize alternative signal stack");
    }
    return false;
}

void rdcrash_signal_handler(int signal, siginfo_t* info, void* context) {
    // The handler may return to the interrupted code, which could be about to read errno after a
    // failed call of its own.
    const int savedErrno = errno;
    // A stack the thread installed itself after its start (a runtime's, a library's) may be too small for the report.
    signalstack::runWithStackRoom(signal, info, context, RDCrashSignalMinimumStackSize, handleDeliveredSignal);
    errno = savedErrno;
}

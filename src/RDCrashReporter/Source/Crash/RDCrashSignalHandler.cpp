#include "RDCrashReporter/Source/Crash/RDCrashSignalHandler.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncList.h"
#include "RDCrashReporter/Source/Crash/RDCrashSignalTermination.h"
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"

#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct rdcrash_signal_user_callback {
    rdcrash_signal_callback callback;
    void* context;
};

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

std::mutex registerHandlers;

// RUNS-DURING-CRASH
bool previousActionCallback(int signal, siginfo_t* info, ucontext_t* context, void*,
                            RDCrashSignalHandlerCallback* next) {
    if (next != nullptr && RDCrashSignalHandlerForward(next, signal, info, context)) {
        return true;
    }
    auto& actions = sharedContext().previousActions;
    actions.set_reading(true);
    bool found = false;
    struct sigaction previous {};
    for (auto* node = actions.next(nullptr); node != nullptr; node = actions.next(node)) {
        if (node->value.signal == signal) {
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
        RDCrashSignalHandlerCallback next{internalCallbackIterator, current};
        const bool hasNext = callbacks.next(current) != nullptr;
        handled = current->value.callback(signal, info, context, current->value.context, hasNext ? &next : nullptr);
    }
    callbacks.set_reading(false);
    return handled;
}

bool registerHandlerWithSignal(int signal, std::optional<RDCrashError>* error) {
    std::lock_guard lock(registerHandlers);
    if (!RDCrashSignalHandler::prepareCurrentThread(error)) {
        return false;
    }
    SharedHandlerContext& shared = sharedContext();
    shared.callbacks.nasync_append({previousActionCallback, nullptr});

    shared.previousActions.set_reading(true);
    bool installed = false;
    for (auto* node = shared.previousActions.next(nullptr); node != nullptr;
         node = shared.previousActions.next(node)) {
        installed = installed || node->value.signal == signal;
    }
    shared.previousActions.set_reading(false);
    if (installed) {
        return true;
    }

    struct sigaction action {};
    action.sa_sigaction = rdcrash_signal_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    rdcrash_signal_handler_action previous{signal, {}};
    if (sigaction(signal, &action, &previous.action) != 0) {
        rdcrash_populate_posix_error(error, errno, "Failed to register signal handler");
        return false;
    }
    shared.previousActions.nasync_append(previous);
    return true;
}

// Disables and releases, when its thread ends, an alternate stack this file mapped. Runs as the destructor of the
// thread-specific key below, in normal context.
void releaseAlternateStack(void* base) {
    stack_t current{};
    if (syscall(SYS_sigaltstack, nullptr, &current) == 0 && current.ss_sp == base
        && (current.ss_flags & SS_DISABLE) == 0) {
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        syscall(SYS_sigaltstack, &disable, nullptr);
    }
    syscall(SYS_munmap, base, RDCrashSignalAlternateStackSize);
}

// Each thread's alternate stack is its value under one thread-specific key, made when the library is loaded, so that
// the key is among the first few: their values live in the thread's descriptor, and setting one allocates nothing
// (a thread-local object with a destructor would register it through the heap on every new thread).
struct AlternateStackKey {
    pthread_key_t key{};
    bool made = pthread_key_create(&key, releaseAlternateStack) == 0;
};

const AlternateStackKey s_stackKey;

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
        present = present || (node->value.callback == callback && node->value.context == callbackContext);
    }
    callbacks.set_reading(false);
    if (!present) {
        callbacks.nasync_prepend({callback, callbackContext});
    }
    return true;
}

void RDCrashSignalHandler::resetHandlers() {
    std::lock_guard lock(registerHandlers);
    SharedHandlerContext& shared = sharedContext();
    removeAll(shared.previousActions);
    removeAll(shared.callbacks);
}

RDCRASH_NO_SANITIZE bool rdcrash_signal_install_alternate_stack(stack_t* installed) {
    if (!s_stackKey.made) {
        errno = EAGAIN;
        return false;
    }
    const long mapped = syscall(SYS_mmap, nullptr, RDCrashSignalAlternateStackSize, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == -1) {
        return false;
    }
    void* base = reinterpret_cast<void*>(mapped);
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = RDCrashSignalAlternateStackSize;
    if (syscall(SYS_sigaltstack, &stack, nullptr) != 0) {
        const int failure = errno;
        syscall(SYS_munmap, base, RDCrashSignalAlternateStackSize);
        errno = failure;
        return false;
    }
    // A stack the thread had from here before (given while stopped, then replaced) goes now.
    if (void* earlier = pthread_getspecific(s_stackKey.key); earlier != nullptr) {
        syscall(SYS_munmap, earlier, RDCrashSignalAlternateStackSize);
    }
    pthread_setspecific(s_stackKey.key, base);
    *installed = stack;
    return true;
}

RDCRASH_NO_SANITIZE bool rdcrash_signal_prepare_current_thread() {
    if (s_stackKey.made && pthread_getspecific(s_stackKey.key) != nullptr) {
        return true;
    }
    stack_t stack{};
    return rdcrash_signal_install_alternate_stack(&stack);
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
    const int savedErrno = errno;
    if (!internalCallbackIterator(signal, info, static_cast<ucontext_t*>(context), nullptr)) {
        rdcrash_signal_terminate(signal);
    }
    errno = savedErrno;
}

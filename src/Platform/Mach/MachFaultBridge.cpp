#include "Platform/Mach/MachFaultBridge.h"
#include "Platform/Mach/MachExceptionRaise.h"
#include "Platform/Mach/MachTable.h"
#include "Platform/Mach/MachThreadState.h"
#include "Platform/SignalStack/CrashStack.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace machlayer {
namespace {

constexpr int BridgedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
// What the bridge takes of a stack (about 12 KiB), with room to spare.
constexpr std::size_t BridgeStackRoom = 32 * 1024;
struct sigaction s_previousActions[NSIG];
pthread_once_t s_installOnce = PTHREAD_ONCE_INIT;

enum class Level { Thread, Task };

// A copy of the registration for the exception at one level, with a send right taken for the caller.
bool takeRegistration(Entry* thread, Level level, exception_type_t type, ExceptionSlot* registration) {
    TableLock lock;
    const Entry* holder = level == Level::Thread ? thread : taskEntry();
    *registration = holder->exceptionPorts[type];
    Entry* port = lookup(registration->port);
    if (port == nullptr || port->dead) {
        return false;
    }
    port->sendUser++;
    return true;
}

void setFaultContext(Entry* thread, const ucontext_t* context) {
    TableLock lock;
    thread->faultContext = context;
}

kern_return_t deliver(const ExceptionSlot& registration, thread_t thread, const MachException& exception,
                      ucontext_t* context) {
    const int kind = registration.behavior & ~MACH_EXCEPTION_CODES;
    thread_state_flavor_t flavor = registration.flavor;
    if (kind == EXCEPTION_DEFAULT) {
        return raiseException(registration.port, registration.behavior, thread, mach_task_self(), exception.type,
                              exception.codes, 2, &flavor, nullptr, 0, nullptr, nullptr);
    }
    natural_t state[x86_THREAD_STATE64_COUNT];
    mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
    const kern_return_t read = thread_get_state(thread, flavor, state, &count);
    if (read != KERN_SUCCESS) {
        return read;
    }
    natural_t newState[x86_THREAD_STATE64_COUNT];
    mach_msg_type_number_t newCount = x86_THREAD_STATE64_COUNT;
    const kern_return_t result =
        raiseException(registration.port, registration.behavior, thread, mach_task_self(), exception.type,
                       exception.codes, 2, &flavor, state, count, newState, &newCount);
    if (result == KERN_SUCCESS && flavor == x86_THREAD_STATE64 && newCount == x86_THREAD_STATE64_COUNT) {
        threadStateToContext(newState, context);
    }
    return result;
}

// The signal path the bridge stands in front of: the handler installed before it, or the default action.
void passOn(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = s_previousActions[signal];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The signal stays blocked until this handler returns, then ends the process by its default action.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
}

void bridge(int signal, siginfo_t* info, void* rawContext) {
    auto* context = static_cast<ucontext_t*>(rawContext);
    MachException exception{};
    Entry* thread = nullptr;
    {
        TableLock lock;
        thread = currentThreadEntry();
        // A fault while this thread already waits for an exception reply is not raised again.
        if (thread == nullptr || thread->faultContext != nullptr) {
            thread = nullptr;
        } else {
            thread->faultContext = context;
        }
    }
    if (thread == nullptr || !machExceptionForSignal(signal, info, &exception)) {
        if (thread != nullptr) {
            setFaultContext(thread, nullptr);
        }
        passOn(signal, info, rawContext);
        return;
    }
    const thread_t threadName = pthread_mach_thread_np(pthread_self());
    for (const Level level : {Level::Thread, Level::Task}) {
        ExceptionSlot registration;
        if (!takeRegistration(thread, level, exception.type, &registration)) {
            continue;
        }
        const kern_return_t result = deliver(registration, threadName, exception, context);
        mach_port_deallocate(mach_task_self(), registration.port);
        if (result == KERN_SUCCESS) {
            setFaultContext(thread, nullptr);
            return;
        }
    }
    setFaultContext(thread, nullptr);
    passOn(signal, info, rawContext);
}

// The faulting thread's alternate stack may be one it installed itself, too small for the bridge.
void bridgeHandler(int signal, siginfo_t* info, void* rawContext) {
    signalstack::runWithStackRoom(signal, info, rawContext, BridgeStackRoom, bridge);
}

void install() {
    // Without it, the bridge runs where the kernel puts it.
    signalstack::reserveCrashStack();
    struct sigaction action = {};
    action.sa_sigaction = bridgeHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    signalstack::blockEverySignal(&action);
    for (const int signal : BridgedSignals) {
        sigaction(signal, &action, &s_previousActions[signal]);
    }
}

} // namespace

void installFaultBridge() {
    pthread_once(&s_installOnce, install);
}

} // namespace machlayer

// A signal's handler that goes on on the process's crash stack, as the crash reporter's does when a thread's own
// signal stack is too small, beside one that runs in place on a roomy signal stack: the move costs a few system
// calls, against the report's milliseconds (bench_crash_capture).

#include "Platform/SignalStack/CrashStack.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <vector>

namespace {

volatile int s_handled = 0;

void countHandled(int, siginfo_t*, void*) {
    s_handled = s_handled + 1;
}

void handler(int signal, siginfo_t* info, void* context) {
    signalstack::runWithStackRoom(signal, info, context, 64 * 1024, countHandled);
}

// Gives the calling thread a signal stack of `size` bytes and the handler for SIGUSR1.
void prepare(benchmark::State& state, std::vector<char>* stack, std::size_t size) {
    if (!signalstack::reserveCrashStack()) {
        state.SkipWithError("no crash stack");
        return;
    }
    stack->resize(size);
    stack_t alternate{};
    alternate.ss_sp = stack->data();
    alternate.ss_size = size;
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    signalstack::blockEverySignal(&action);
    if (sigaltstack(&alternate, nullptr) != 0 || sigaction(SIGUSR1, &action, nullptr) != 0) {
        state.SkipWithError("no signal stack");
    }
}

void signalHandled(benchmark::State& state, std::size_t stackSize) {
    std::vector<char> stack;
    prepare(state, &stack, stackSize);
    for (auto _ : state) {
        pthread_kill(pthread_self(), SIGUSR1);
    }
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
}

void BM_SignalHandledInPlace(benchmark::State& state) {
    signalHandled(state, 256 * 1024);
}

void BM_SignalHandledOnTheCrashStack(benchmark::State& state) {
    signalHandled(state, 8 * 1024);
}

BENCHMARK(BM_SignalHandledInPlace);
BENCHMARK(BM_SignalHandledOnTheCrashStack);

} // namespace

BENCHMARK_MAIN();

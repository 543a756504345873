// What keeping a thrown exception's stack costs each throw: a std::runtime_error thrown 20 frames deep and caught
// in the benchmark's loop, once through the library's throw entry (which keeps the thrower's stack) and once
// straight through the C++ runtime's own. Goal: at most 2 µs more per throw than the runtime's own.

#include "RoreDed/ErrorTracking/RoreDedThrowSiteStacks.h"

#include <benchmark/benchmark.h>
#include <cxxabi.h>

#include <dlfcn.h>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace {

constexpr size_t targetFrames = 20;

using Throw = void (*)(void*, std::type_info*, void (*)(void*));

// What `throw std::runtime_error(...)` does, with the C++ runtime's own throw entry in place of the first one the
// process finds.
[[noreturn]] void throwThroughTheRuntime()
{
    static const auto runtimeThrow = reinterpret_cast<Throw>(
        dlsym(dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD), "__cxa_throw"));
    void* object = __cxxabiv1::__cxa_allocate_exception(sizeof(std::runtime_error));
    new (object) std::runtime_error("disk full");
    runtimeThrow(object, const_cast<std::type_info*>(&typeid(std::runtime_error)),
                 [](void* thrown) { static_cast<std::runtime_error*>(thrown)->~runtime_error(); });
    __builtin_unreachable();
}

[[noreturn]] void throwThroughTheLibrary()
{
    throw std::runtime_error("disk full");
}

// Calls itself `depth` more times, then throws.
[[gnu::noinline]] void throwAtDepth(int depth, void (*thrower)())
{
    if (depth > 0) {
        throwAtDepth(depth - 1, thrower);
        benchmark::DoNotOptimize(depth);
        return;
    }
    thrower();
}

// Throws from `depth` calls down and catches; with `measure`, answers the frames the exception kept.
[[gnu::noinline]] size_t throwOnce(int depth, void (*thrower)(), bool measure)
{
    try {
        throwAtDepth(depth, thrower);
    } catch (const std::runtime_error&) {
        return measure ? throwSiteReturnAddresses(std::current_exception()).size() : 0;
    }
    return 0;
}

void throwAndCatch(benchmark::State& state, void (*thrower)())
{
    const int depth = static_cast<int>(targetFrames - throwOnce(0, throwThroughTheLibrary, true));
    for (auto _ : state)
        benchmark::DoNotOptimize(throwOnce(depth, thrower, false));
    state.counters["frames"] = static_cast<double>(throwOnce(depth, throwThroughTheLibrary, true));
}

void BM_ThrowKeepingItsStack(benchmark::State& state)
{
    throwAndCatch(state, throwThroughTheLibrary);
}
BENCHMARK(BM_ThrowKeepingItsStack)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ThrowThroughTheRuntimeAlone(benchmark::State& state)
{
    throwAndCatch(state, throwThroughTheRuntime);
}
BENCHMARK(BM_ThrowThroughTheRuntimeAlone)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();

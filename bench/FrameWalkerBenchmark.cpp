// Walking a stack of 40 distinct functions (built -O2 -fomit-frame-pointer, so that every frame is unwound from its
// own call-frame information), then libc (pthread_once) and libstdc++ (std::call_once's trampoline), with the crash
// reporter's frame walker from the calling code's registers, beside libunwind's unw_step loop on the same stack in
// the same run. Goal: the walker takes at most 1.5 times libunwind's time.

#define UNW_LOCAL_ONLY
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

#include <benchmark/benchmark.h>
#include <libunwind.h>

#include <functional>
#include <mutex>

namespace {

constexpr int kDistinctFunctions = 40;
volatile int s_sink = 0;

rdcrash_async_image_list& images() {
    static rdcrash_async_image_list list = [] {
        rdcrash_async_image_list created;
        rdcrash_nasync_image_list_init(&created, rdcrash_async_task_self());
        rdcrash_nasync_image_list_sync_loaded(&created);
        return created;
    }();
    return list;
}

struct Walk {
    benchmark::State* state;
    int frames = 0;
};

rdcrash_error_t walkFrames(rdcrash_async_thread_state* thread_state, void* context) {
    auto* walk = static_cast<Walk*>(context);
    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), thread_state, &images());
    walk->frames = 0;
    while (walk->frames < 128 && rdframe_cursor_next(&cursor) == RDFRAME_OK) {
        walk->frames++;
    }
    rdframe_cursor_free(&cursor);
    return RDCRASH_ERR_NONE;
}

__attribute__((noinline)) void walkWithFrameWalker(benchmark::State& state) {
    Walk walk{&state};
    for (auto _ : state) {
        rdcrash_async_thread_state_current(walkFrames, &walk);
    }
    state.counters["frames"] = walk.frames;
}

__attribute__((noinline)) void walkWithLibunwind(benchmark::State& state) {
    int frames = 0;
    for (auto _ : state) {
        unw_context_t context;
        unw_cursor_t cursor;
        unw_getcontext(&context);
        unw_init_local(&cursor, &context);
        frames = 1;
        while (frames < 128 && unw_step(&cursor) > 0) {
            frames++;
        }
    }
    state.counters["frames"] = frames;
}

// Each level is a function of its own, with work after the call so that every level stays on the stack; the
// deepest enters libc and libstdc++ before running the measurement.
template <int Level>
__attribute__((noinline)) int descend(const std::function<void()>& measure) {
    if constexpr (Level == 0) {
        std::once_flag flag;
        std::call_once(flag, measure);
        return s_sink;
    } else {
        return descend<Level - 1>(measure) + s_sink * Level;
    }
}

void BM_FrameWalker(benchmark::State& state) {
    descend<kDistinctFunctions - 1>([&] { walkWithFrameWalker(state); });
}

void BM_Libunwind(benchmark::State& state) {
    descend<kDistinctFunctions - 1>([&] { walkWithLibunwind(state); });
}

BENCHMARK(BM_FrameWalker);
BENCHMARK(BM_Libunwind);

} // namespace

BENCHMARK_MAIN();

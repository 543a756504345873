// The crash report write of CrashCaptureBenchmark.cpp, for threads whose stacks of about 30 frames pass through a
// library loaded after the image list was brought in step with the loader: the crash path meets it only then, and
// names its frames from its file's full symbol table.
#include "CrashCaptureBench.h"

#include <dlfcn.h>
#include <mutex>

namespace {

using LateCall = void (*)(void (*)());

std::mutex s_loading;
void* s_library = nullptr;

// Loaded by the first thread that builds its stack, after the run's image list was made, and unloaded after the run:
// the crash path of every run meets it late.
LateCall lateCall() {
    std::lock_guard lock(s_loading);
    if (s_library == nullptr) {
        s_library = dlopen(BENCH_LATE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    }
    return s_library != nullptr ? reinterpret_cast<LateCall>(dlsym(s_library, "bench_late_library_call")) : nullptr;
}

// Each level is three frames: this function and the library's exported and static ones.
constexpr int lateLevels = 10;
thread_local int t_lateLevelsLeft = lateLevels;

void descendThroughLateLibrary() {
    if (t_lateLevelsLeft-- > 0) {
        if (const LateCall call = lateCall(); call != nullptr) {
            call(descendThroughLateLibrary);
            return;
        }
    }
    crash_capture_bench::park();
}

void BM_CrashReportWriteThroughLateLibrary(benchmark::State& state) {
    crash_capture_bench::writeReports(state, descendThroughLateLibrary);
    std::lock_guard lock(s_loading);
    if (s_library != nullptr) {
        dlclose(s_library);
        s_library = nullptr;
    }
}

} // namespace

BENCHMARK(BM_CrashReportWriteThroughLateLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

#pragma once
// The crash path's report write, from the fault to the file closed, for a process whose other threads wait at the
// bottom of stacks a benchmark builds.
#include <benchmark/benchmark.h>

namespace crash_capture_bench {

// Reports are written for 10 threads: the calling one and 9 started on the benchmark's stack builder.
constexpr int threadCount = 10;

// Called at the bottom of a built stack: counts the thread as parked and waits there until the benchmark ends.
void park();

// Starts the other threads on `buildStack`, which ends in park(), and times one report per iteration. Counters: the
// frames the last report holds and how many of them are named.
void writeReports(benchmark::State& state, void (*buildStack)());

} // namespace crash_capture_bench

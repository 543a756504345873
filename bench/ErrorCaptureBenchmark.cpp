// Capturing a handled exception on the caller's thread: the stack walk, symbolication, the entries and the
// images, with the caller 30 frames deep. Goal: median <= 200 us.

#include "RoreDed/ErrorTracking/RoreDedExceptionProcessor.h"

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

constexpr int targetFrames = 30;

size_t capturedFrameCount(const RoreDedProperties& properties)
{
    const auto& list = *properties.at("$exception_list").getIf<RoreDedArray>();
    const auto& entry = *list.front().getIf<RoreDedProperties>();
    return entry.at("stacktrace").getIf<RoreDedProperties>()->at("frames").getIf<RoreDedArray>()->size();
}

// Calls itself `depth` more times, then captures the exception: once to learn the frame count, or in the
// benchmark's loop.
[[gnu::noinline]] size_t captureAtDepth(int depth, const std::exception_ptr& exception,
                                        const RoreDedErrorTrackingConfig& config, benchmark::State* state)
{
    if (depth > 0) {
        const size_t frames = captureAtDepth(depth - 1, exception, config, state);
        benchmark::DoNotOptimize(depth);
        return frames;
    }
    if (!state)
        return capturedFrameCount(RoreDedExceptionProcessor::handledExceptionProperties(exception, config));
    size_t frames = 0;
    for (auto _ : *state) {
        RoreDedProperties properties = RoreDedExceptionProcessor::handledExceptionProperties(exception, config);
        frames = capturedFrameCount(properties);
        benchmark::DoNotOptimize(properties);
    }
    return frames;
}

void BM_CaptureHandledException(benchmark::State& state)
{
    const RoreDedErrorTrackingConfig config;
    const std::exception_ptr exception = std::make_exception_ptr(std::runtime_error("disk full"));
    const auto baseFrames = static_cast<int>(captureAtDepth(0, exception, config, nullptr));
    state.counters["frames"] =
        static_cast<double>(captureAtDepth(std::max(0, targetFrames - baseFrames), exception, config, &state));
}
BENCHMARK(BM_CaptureHandledException)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();

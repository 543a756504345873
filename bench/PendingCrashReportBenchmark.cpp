// Set-up of a client with error auto-capture while something hostile lies at the previous run's crash report: a
// pipe, a link to an endless device, a file over the size limit, reports of far more frames, images, threads or
// registers than the reporter writes, crash messages of 100,000 characters (the cases the tests plant), beside
// set-up with nothing there (case 0). Goals: set-up returns within 100 ms with any of them, and within 20 ms of
// set-up with nothing (reported as setup_ms, the median; setup_cpu_ms is the calling thread's processor time,
// steadier on a busy machine).
#include "ErrorTracking/HostileCrashReports.h"

#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"
#include "Support/EnvironmentOverride.h"
#include "Support/TemporaryDirectory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double threadProcessorMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The tests' quiet configuration: no lifecycle events, timer, network monitor or remote requests.
class QuietConfiguration : public FacadeEnvironment {
public:
    using FacadeEnvironment::quietConfig;
};

std::shared_ptr<RoreDedConfig> autoCaptureConfig()
{
    auto config = QuietConfiguration::quietConfig(std::make_shared<RoreDedConfig>("phc_bench", "https://127.0.0.1:9"));
    config->errorTrackingConfig().autoCapture = true;
    return config;
}

// Case 0 plants nothing; case n the (n-1)th hostile report.
void BM_SetupWithHostileCrashReport(benchmark::State& state)
{
    const HostileCrashReport hostile =
        state.range(0) == 0
            ? HostileCrashReport{"nothing", [](const std::filesystem::path&) {}, ""}
            : hostileCrashReports().at(static_cast<size_t>(state.range(0) - 1));
    state.SetLabel(hostile.name);
    RoreDedApplicationInfo info = RoreDedApplicationInfo::current();
    info.identifier = "org.vemblark.bench";
    RoreDedApplicationInfo::setCurrent(info);
    std::vector<double> setups;
    std::vector<double> processorTimes;
    for (auto _ : state) {
        state.PauseTiming();
        TemporaryDirectory home;
        EnvironmentOverride dataHome("XDG_DATA_HOME", home.path().c_str());
        const std::filesystem::path report = pendingCrashReportPath("org.vemblark.bench");
        hostile.plant(report);
        state.ResumeTiming();

        const Clock::time_point start = Clock::now();
        const double processorStart = threadProcessorMilliseconds();
        auto client = RoreDedSDK::with(autoCaptureConfig());
        processorTimes.push_back(threadProcessorMilliseconds() - processorStart);
        setups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

        state.PauseTiming();
        client->close();
        const bool taken = !std::filesystem::exists(std::filesystem::symlink_status(report));
        state.ResumeTiming();
        if (!taken) {
            state.SkipWithError("set-up left the pending report in place");
            return;
        }
    }
    std::sort(setups.begin(), setups.end());
    std::sort(processorTimes.begin(), processorTimes.end());
    state.counters["setup_ms"] = setups[setups.size() / 2];
    state.counters["max_ms"] = setups.back();
    state.counters["setup_cpu_ms"] = processorTimes[processorTimes.size() / 2];
}
BENCHMARK(BM_SetupWithHostileCrashReport)
    ->DenseRange(0, static_cast<int>(hostileCrashReports().size()))
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

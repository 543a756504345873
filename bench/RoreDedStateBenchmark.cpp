// What the capture path reads from the client's state for every event: the distinct id, the session id and
// the event context. Goals: each id well under 1 µs, the context (static and dynamic) under 5 µs.
#include "RoreDed/Context/RoreDedContext.h"
#include "RoreDed/Network/Reachability.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"
#include "RoreDed/Utils/JSONUtils.h"

#include "ScratchDataHome.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void BM_DistinctId(benchmark::State& state)
{
    ScratchDataHome home;
    RoreDedConfig config("phc_bench");
    RoreDedStorageManager identity(config);
    identity.getDistinctId();
    for (auto _ : state)
        benchmark::DoNotOptimize(identity.getDistinctId());
}
BENCHMARK(BM_DistinctId);

void BM_SessionIdOnCapture(benchmark::State& state)
{
    RoreDedConfig config("phc_bench");
    auto sessions = std::make_shared<RoreDedSessionManager>();
    sessions->setup(config);
    sessions->startSession();
    for (auto _ : state)
        benchmark::DoNotOptimize(sessions->getSessionId(std::chrono::system_clock::now()));
}
BENCHMARK(BM_SessionIdOnCapture);

void BM_EventContext(benchmark::State& state)
{
    auto monitor = Reachability::create(nullptr);
    auto screen = std::make_shared<RoreDedScreenInfo>();
    screen->setScreenSize(RoreDedScreenSize{1920, 1080});
    RoreDedContext context(monitor ? monitor.value() : nullptr, screen);
    context.staticContext();
    context.dynamicContext();
    for (auto _ : state) {
        RoreDedProperties properties = context.staticContext();
        mergeProperties(properties, context.dynamicContext(), MergePolicy::newWins);
        benchmark::DoNotOptimize(properties);
    }
}
BENCHMARK(BM_EventContext);

} // namespace

BENCHMARK_MAIN();

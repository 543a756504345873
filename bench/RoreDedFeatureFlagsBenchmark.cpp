// Reading one feature flag among 1,000 cached ones, including the check that its value was already reported
// ("$feature_flag_called" is sent once per value). Goal: median at most 1 µs.
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"

#include "ScratchDataHome.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// 1,000 flags, every tenth a variant with a JSON payload, the rest Booleans.
void BM_GetFeatureFlagOfThousand(benchmark::State& state, const std::string& key)
{
    ScratchDataHome home;
    auto config = std::make_shared<RoreDedConfig>("phc_bench");
    config->disableRemoteConfigForTesting = true;
    config->storageManager = std::make_shared<RoreDedStorageManager>(*config);
    auto storage = std::make_shared<RoreDedStorage>(*config);
    RoreDedProperties flags;
    RoreDedProperties payloads;
    for (int index = 0; index < 1000; ++index) {
        std::string name = "flag-" + std::to_string(index);
        // Keys ending in 0 take this branch: flag-500 gets "variant-2" (500 % 3 is 2) and the
        // payload {"limit":500}. flag-501 takes the other one and is false, being odd.
        if (index % 10 == 0) {
            flags.emplace(name, "variant-" + std::to_string(index % 3));
            payloads.emplace(name, "{\"limit\":" + std::to_string(index) + "}");
        } else {
            flags.emplace(name, index % 2 == 0);
        }
    }
    // Both dictionaries are stored before the remote config is created over the same storage, so
    // the flags are already in place when it starts.
    storage->setDictionary(StorageKey::enabledFeatureFlags, flags);
    storage->setDictionary(StorageKey::enabledFeatureFlagPayloads, payloads);
    auto remoteConfig = RoreDedRemoteConfig::create(config, storage, std::make_shared<RoreDedApi>(config),
                                                    [] { return RoreDedProperties{}; });
    int captured = 0;
    // The first callback holds a reference to `captured`, so the counter is declared first and
    // outlives this object.
    RoreDedFeatureFlags featureFlags(config, remoteConfig,
                                     {[&](RoreDedFlagEvent) { ++captured; }, [] { return false; }});
    // Uses up the one report before timing starts, so the loop measures only reads of a value
    // already reported.
    featureFlags.getFeatureFlag(key);
    for (auto _ : state)
        benchmark::DoNotOptimize(featureFlags.getFeatureFlag(key));
    // Exactly one report is expected, from the call before the loop; zero fails as well.
    if (captured != 1)
        state.SkipWithError("the value was reported more than once");
}
// Each repetition runs the whole function again with fresh storage, and only aggregates such as
// the median are printed.
BENCHMARK_CAPTURE(BM_GetFeatureFlagOfThousand, boolean, std::string("flag-501"))
    ->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_GetFeatureFlagOfThousand, variantWithPayload, std::string("flag-500"))
    ->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();

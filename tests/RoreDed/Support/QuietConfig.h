#pragma once

#include "RoreDed/RoreDedConfig.h"

#include <memory>

// A quiet configuration for tests, test programs and benchmarks: no lifecycle events, no timer, no network monitor,
// no flush on background, and no remote configuration or flag requests.
inline std::shared_ptr<RoreDedConfig> quietened(std::shared_ptr<RoreDedConfig> config)
{
    config->captureApplicationLifecycleEvents = false;
    config->disableQueueTimerForTesting = true;
    config->disableReachabilityForTesting = true;
    config->disableFlushOnBackgroundForTesting = true;
    config->disableRemoteConfigForTesting = true;
    config->preloadFeatureFlags = false;
    return config;
}

#include "App/AnalyticsSetup.h"

#include "RoreDed/RoreDedConfig.h"

#include <cstdlib>

namespace {

constexpr const char* projectKey = "phc_Zq7mTb2WkR9xLp4NvHc6YsJd3GfQa8UeKo5BnXw1Mt0V";

} // namespace

std::unique_ptr<RoreDedConfig> makeAnalyticsConfiguration()
{
    const char* hostOverride = std::getenv("VEMBLARK_ANALYTICS_HOST");
    auto configuration = std::make_unique<RoreDedConfig>(
        projectKey, hostOverride && *hostOverride ? hostOverride : RoreDedConfig::defaultHost);
    configuration->captureApplicationLifecycleEvents = true;
    return configuration;
}

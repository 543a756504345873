#include "App/AnalyticsSetup.h"

#include "RoreDed/RoreDedConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(AnalyticsSetup, UsesTheProjectKeyWithLifecycleEventsAndOtherwiseDefaults)
{
    unsetenv("VEMBLARK_ANALYTICS_HOST");
    const auto configuration = makeAnalyticsConfiguration();
    EXPECT_EQ(configuration->projectToken(), "phc_Zq7mTb2WkR9xLp4NvHc6YsJd3GfQa8UeKo5BnXw1Mt0V");
    EXPECT_EQ(configuration->host().absoluteString(), RoreDedConfig::defaultHost);
    EXPECT_TRUE(configuration->captureApplicationLifecycleEvents);
    EXPECT_FALSE(configuration->debug);
    EXPECT_FALSE(configuration->errorTrackingConfig().autoCapture);
    EXPECT_EQ(configuration->flushAt, 20);
}

TEST(AnalyticsSetup, TheHostCanBePointedAtLoopbackForTests)
{
    setenv("VEMBLARK_ANALYTICS_HOST", "http://127.0.0.1:9", 1);
    const auto configuration = makeAnalyticsConfiguration();
    unsetenv("VEMBLARK_ANALYTICS_HOST");
    EXPECT_EQ(configuration->host().absoluteString(), "http://127.0.0.1:9");
}

/*
 * Checks the configuration that makeAnalyticsConfiguration() builds and the main loop that runs
 * posted work on Qt's event loop. The configuration depends on environment variables of the whole
 * process, so the tests set or clear the one they are about just before the call and remove it
 * afterwards. The main loop test needs a QCoreApplication and lets its events run, because posted
 * work, delays and timers wait for the loop.
 */
#include "App/AnalyticsMainLoop.h"
#include "App/AnalyticsSetup.h"

#include "RoreDed/RoreDedConfig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <thread>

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
    // Removed before the checks, so that a failure cannot leave the variable set for later tests.
    unsetenv("VEMBLARK_ANALYTICS_HOST");
    EXPECT_EQ(configuration->host().absoluteString(), "http://127.0.0.1:9");
}

TEST(AnalyticsSetup, AnExtraCertificateAuthorityCanBeTrusted)
{
    unsetenv("VEMBLARK_ANALYTICS_CA_FILE");
    EXPECT_FALSE(makeAnalyticsConfiguration()->urlSessionConfiguration);
    setenv("VEMBLARK_ANALYTICS_CA_FILE", "/tmp/authority.pem", 1);
    const auto configuration = makeAnalyticsConfiguration();
    unsetenv("VEMBLARK_ANALYTICS_CA_FILE");
    ASSERT_TRUE(configuration->urlSessionConfiguration);
    EXPECT_EQ(configuration->urlSessionConfiguration->caBundle, std::filesystem::path("/tmp/authority.pem"));
}

TEST(AnalyticsMainLoop, RunsPostedWorkDelaysAndTimersOnTheLoopsThread)
{
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both are
    // declared before it.
    int argc = 1;
    char arg0[] = "AnalyticsSetupTests";
    char* argv[] = {arg0, nullptr};
    QCoreApplication application(argc, argv);
    AnalyticsMainLoop loop;
    EXPECT_TRUE(loop.isMainThread());

    std::atomic<int> posted{0};
    std::atomic<bool> offThread{false};
    std::thread other([&] {
        offThread = !loop.isMainThread();
        // Adds 1 on the loop's thread and 100 on another, so a total of 1 proves both the thread
        // and a single run.
        loop.post([&] { posted += loop.isMainThread() ? 1 : 100; });
    });
    other.join();
    EXPECT_TRUE(offThread);
    bool delayed = false;
    loop.postAfter(std::chrono::milliseconds(20), [&] { delayed = true; });
    std::atomic<int> fired{0};
    std::shared_ptr<roreded::MainLoopTimer> timer
        = loop.scheduleRepeatingTimer(std::chrono::milliseconds(10), [&] { ++fired; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return posted == 1 && delayed && fired >= 3; }, 5000));
    timer->invalidate();
    int afterInvalidate = fired;
    QTest::qWait(50);
    // Allows one more firing around the invalidation, but not a timer that goes on: at 10 ms, 50
    // ms would bring about five.
    EXPECT_LE(fired, afterInvalidate + 1);
}

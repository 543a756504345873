#include "App/BatchQuit.h"

#include "Features/Batch/BatchWorkers.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;

namespace {

// The application object, with the arguments it keeps referring to.
struct TestApplication {
    int argc = 1;
    char name[16] = "batch-quit";
    char* argv[2] = {name, nullptr};
    QCoreApplication application{argc, argv};
};

// A run that converts one "file" after another until it is told to stop, as a batch does between files.
void startEndlessRun(BatchWorkers& workers, std::atomic<int>& files)
{
    ASSERT_TRUE(workers.start([&workers, &files] {
        while (!workers.stopRequested())
            ++files;
    }));
}

} // namespace

TEST(BatchQuit, QuittingTheApplicationStopsTheRunsAndTheWaitSeesThemEnd)
{
    TestApplication test;
    BatchWorkers workers;
    stopBatchesOnQuit(test.application, workers);
    std::atomic<int> files = 0;
    startEndlessRun(workers, files);

    QTimer::singleShot(0, &test.application, &QCoreApplication::quit);
    const int status = QCoreApplication::exec();
    EXPECT_TRUE(workers.stopRequested());
    endBatchesBeforeExit(workers, 10s, status);
    EXPECT_EQ(workers.running(), 0u);
    EXPECT_FALSE(workers.start([] {})) << "no run starts after quitting";
}

TEST(BatchQuit, AWarningAboutALostDisplayStopsTheRunsFirstAndReleasesTheirWaits)
{
    TestApplication test;
    BatchWorkers workers;
    bool displayLost = false;
    int releases = 0;
    std::promise<void> mainThreadAnswer;
    std::shared_future<void> answered = mainThreadAnswer.get_future().share();
    // A run waiting for the GUI thread, as a batch does between files; released only by the guard.
    ASSERT_TRUE(workers.start([answered] { answered.wait(); }));
    {
        DisplayLossGuard guard(
            workers, [&] {
                ++releases;
                mainThreadAnswer.set_value();
            }, [&] { return displayLost; }, 10s);

        qWarning("an ordinary warning");
        EXPECT_EQ(workers.running(), 1u);
        EXPECT_FALSE(workers.stopRequested());

        displayLost = true;
        qWarning("the display connection broke");
        EXPECT_EQ(workers.running(), 0u);
        EXPECT_TRUE(workers.stopRequested());
        qWarning("a later warning");
        EXPECT_EQ(releases, 1);
    }
    // Gone with the guard: warnings are no longer watched.
    qWarning("after the guard");
    EXPECT_EQ(releases, 1);
}

// A run that never ends is going when the display is lost.
void loseTheDisplayDuringAnEndlessRun()
{
    TestApplication test;
    BatchWorkers workers;
    std::promise<void> never;
    std::shared_future<void> held = never.get_future().share();
    workers.start([held] { held.wait(); });
    DisplayLossGuard guard(workers, [] {}, [] { return true; }, 20ms);
    qWarning("the display connection broke");
}

TEST(BatchQuitDeathTest, ARunThatOutlastsTheWaitAfterALostDisplayEndsTheProcessWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            loseTheDisplayDuringAnEndlessRun();
            std::_Exit(0); // not reached: the run does not end
        },
        testing::ExitedWithCode(1), "");
}

TEST(BatchQuitDeathTest, ARunThatOutlastsTheWaitEndsTheProcessWithTheApplicationsStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            BatchWorkers workers;
            std::promise<void> never;
            std::shared_future<void> held = never.get_future().share();
            workers.start([held] { held.wait(); });
            endBatchesBeforeExit(workers, 20ms, 3);
            std::_Exit(0); // not reached: the wait cannot succeed
        },
        testing::ExitedWithCode(3), "");
}

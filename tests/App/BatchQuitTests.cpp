#include "App/BatchQuit.h"

#include "Features/Batch/BatchWorkers.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;

namespace {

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
    int argc = 1;
    char name[] = "batch-quit";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    BatchWorkers workers;
    stopBatchesOnQuit(application, workers);
    std::atomic<int> files = 0;
    startEndlessRun(workers, files);

    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    const int status = QCoreApplication::exec();
    EXPECT_TRUE(workers.stopRequested());
    endBatchesBeforeExit(workers, 10s, status);
    EXPECT_EQ(workers.running(), 0u);
    EXPECT_FALSE(workers.start([] {})) << "no run starts after quitting";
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

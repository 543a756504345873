/*
 * Tests two queues that hand work to the main thread: one pumped by hand, and one driven by Qt's
 * event loop. Background threads block in postAndWait() until the main thread runs their work, so
 * each test must pump or close the queue before it joins its worker. The Qt tests also cover the
 * end of life, where waiting threads have to be released and leftover work dropped.
 */
#include "Platform/Desktop/ManualMainQueue.h"
#include "Platform/Desktop/QtMainQueue.h"

#include <QTimer>

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(ManualMainQueue, RunsNothingUntilPumpedThenRunsInPostingOrder)
{
    ManualMainQueue queue;
    std::vector<int> ran;
    queue.post([&] { ran.push_back(1); });
    queue.post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(queue.pendingCount(), 2u);
    EXPECT_EQ(queue.runPending(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ManualMainQueue, PostAndWaitFromBackgroundBlocksUntilTheMainThreadRunsIt)
{
    ManualMainQueue queue;
    std::atomic<bool> returned = false;
    bool ranOnMain = false;
    std::thread worker([&] {
        queue.postAndWait([&] { ranOnMain = queue.isMainThread(); });
        returned = true;
    });
    // Waits up to five seconds for the worker's post to arrive, then runs it here. Joining first
    // would deadlock, since the worker is blocked until this happens.
    ASSERT_TRUE(queue.runNext(5s));
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(ranOnMain);
}

TEST(ManualMainQueue, PostAndWaitOnTheMainThreadRunsAtOnce)
{
    ManualMainQueue queue;
    bool ran = false;
    // Waiting for its own thread to pump would never end, so the work runs inside the call and is
    // not left in the queue.
    queue.postAndWait([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(ManualMainQueue, PumpUntilStopsWhenTheConditionHolds)
{
    ManualMainQueue queue;
    int steps = 0;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            queue.postAndWait([&] { ++steps; });
    });
    // A plain int is enough for steps, because both the increments and the condition run on this
    // thread while it pumps.
    EXPECT_TRUE(queue.pumpUntil([&] { return steps == 3; }, 5s));
    worker.join();
    EXPECT_FALSE(queue.runNext(0ms));
}

class QtMainQueueTest : public testing::Test {
protected:
    // QCoreApplication keeps references to argc and argv, so these members must be declared before
    // it and outlive it.
    int argc = 1;
    char name[8] = "tests";
    char* argv[1] = {name};
    QCoreApplication application{argc, argv};
};

TEST_F(QtMainQueueTest, PostedWorkRunsOnALaterTurnOfTheEventLoop)
{
    QtMainQueue queue;
    bool ran = false;
    queue.post([&] { ran = true; });
    EXPECT_FALSE(ran);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 5000));
}

TEST_F(QtMainQueueTest, PostAndWaitFromBackgroundRunsOnTheGuiThreadBeforeReturning)
{
    QtMainQueue queue;
    // Atomic because the main thread polls it while the worker is running; the plain flags are
    // read only after join().
    std::atomic<bool> returned = false;
    bool ranOnMain = false;
    bool reportedRun = false;
    std::thread worker([&] {
        reportedRun = queue.postAndWait([&] { ranOnMain = queue.isMainThread(); });
        returned = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
    worker.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(reportedRun);
    EXPECT_TRUE(queue.isMainThread());
}

TEST_F(QtMainQueueTest, WorkStillWaitingWhenTheQueueGoesIsDropped)
{
    bool ran = false;
    {
        QtMainQueue queue;
        queue.post([&] { ran = true; });
    }
    // Gives the event loop a chance to deliver the posted work, which would show if it had
    // outlived its queue.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST_F(QtMainQueueTest, ClosingReleasesABackgroundWaitWithoutRunningItsWork)
{
    QtMainQueue queue;
    std::atomic<bool> returned = false;
    std::atomic<bool> ran = false;
    bool reportedRun = true;
    // The worker may reach postAndWait() before or after close(); either way it must return false
    // without running the work.
    std::thread worker([&] {
        reportedRun = queue.postAndWait([&] { ran = true; });
        returned = true;
    });
    // The event loop is not running, as after the application's last turn: only closing lets the worker go.
    queue.close();
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(reportedRun) << "the waiting thread learns that its work will never run";
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);

    // Once closed, the queue silently drops posted work.
    queue.post([&] { ran = true; });
    EXPECT_TRUE(queue.postAndWait([&] {})); // on the main thread it still runs at once
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST_F(QtMainQueueTest, TheApplicationsQueueClosesWhenTheApplicationQuits)
{
    QtMainQueue& queue = QtMainQueue::shared();
    // A zero timer fires only once exec() is running, so the loop starts and then ends by a
    // regular quit. The queue is fetched beforehand so that it exists when that happens.
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    QCoreApplication::exec();
    bool ran = false;
    bool accepted = true;
    // Would hang if the queue still waited for a loop that has ended.
    std::thread worker([&] { accepted = queue.postAndWait([&] { ran = true; }); });
    worker.join();
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(ran);
}

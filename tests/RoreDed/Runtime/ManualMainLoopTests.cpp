/*
 * Drives a main loop by hand on a manual clock that starts at 1000 s, so timing is checked exactly
 * and without sleeping. Tasks and timers run when the test pumps the loop, through runUntilIdle or
 * through advance, which also moves the clock. Advancing the clock directly leaves the loop
 * unpumped, and one test uses that to let the loop fall behind.
 */
#include "RoreDed/Runtime/ManualMainLoop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

class ManualMainLoopTest : public testing::Test {
protected:
    std::shared_ptr<roreded::ManualClock> clock = std::make_shared<roreded::ManualClock>(RoreDedDate(1000s));
    ManualMainLoop loop{clock};
};

TEST_F(ManualMainLoopTest, RunsPostedTasksOnlyWhenPumpedAndInOrder)
{
    std::vector<int> order;
    loop.post([&] { order.push_back(1); });
    loop.post([&] {
        order.push_back(2);
        loop.post([&] { order.push_back(4); });
    });
    loop.post([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty());
    // The count includes the task posted by the second task while the loop was being pumped; it
    // joins the end of the queue, after 3.
    EXPECT_EQ(loop.runUntilIdle(), 4);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ManualMainLoopTest, RunsDelayedTasksWhenTheirTimeComes)
{
    std::vector<int> order;
    loop.postAfter(2s, [&] { order.push_back(2); });
    loop.postAfter(1s, [&] { order.push_back(1); });
    // One millisecond short of the earlier delay, so the next step lands exactly on the due time.
    loop.advance(999ms);
    EXPECT_TRUE(order.empty());
    loop.advance(1ms);
    EXPECT_EQ(order, (std::vector<int>{1}));
    loop.advance(1s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock->now(), RoreDedDate(1002s));
}

TEST_F(ManualMainLoopTest, ARepeatingTimerFiresOncePerIntervalAtItsTimes)
{
    std::vector<RoreDedDate> fires;
    auto timer = loop.scheduleRepeatingTimer(30s, [&] { fires.push_back(clock->now()); });
    // The clock ends at 1095 s, yet the callback reads 1030, 1060 and 1090: the clock stops at
    // each due time on the way.
    loop.advance(95s);
    EXPECT_EQ(fires, (std::vector<RoreDedDate>{RoreDedDate(1030s), RoreDedDate(1060s), RoreDedDate(1090s)}));
}

TEST_F(ManualMainLoopTest, AnInvalidatedTimerStopsFiring)
{
    int fires = 0;
    auto timer = loop.scheduleRepeatingTimer(10s, [&] { ++fires; });
    loop.advance(10s);
    timer->invalidate();
    loop.advance(60s);
    EXPECT_EQ(fires, 1);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(ManualMainLoopTest, ATimerMayInvalidateItselfWhileFiring)
{
    int fires = 0;
    // Declared before scheduling because the callback captures the variable by reference and reads
    // it at the first fire.
    std::shared_ptr<roreded::MainLoopTimer> timer;
    timer = loop.scheduleRepeatingTimer(10s, [&] {
        ++fires;
        timer->invalidate();
    });
    loop.advance(100s);
    EXPECT_EQ(fires, 1);
}

TEST_F(ManualMainLoopTest, ALoopThatFellBehindFiresOnceAndResumesOnTheIntervalGrid)
{
    std::vector<RoreDedDate> fires;
    auto timer = loop.scheduleRepeatingTimer(30s, [&] { fires.push_back(clock->now()); });
    // The fires due at 1030, 1060 and 1090 collapse into one at 1100. The next comes at 1120, the
    // following multiple of 30 s from the start, not at 1130.
    clock->advance(100s); // the loop was not pumped while three fires came due
    loop.runUntilIdle();
    EXPECT_EQ(fires.size(), 1u);
    loop.advance(19s);
    EXPECT_EQ(fires.size(), 1u);
    loop.advance(1s);
    EXPECT_EQ(fires, (std::vector<RoreDedDate>{RoreDedDate(1100s), RoreDedDate(1120s)}));
}

TEST_F(ManualMainLoopTest, ItsMainThreadIsTheThreadThatMadeIt)
{
    EXPECT_TRUE(loop.isMainThread());
    bool onOtherThread = true;
    std::thread([&] { onOtherThread = loop.isMainThread(); }).join();
    EXPECT_FALSE(onOtherThread);
}

TEST_F(ManualMainLoopTest, AcceptsTasksFromOtherThreads)
{
    int ran = 0;
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i)
        posters.emplace_back([&] {
            for (int j = 0; j < 50; ++j)
                loop.post([&] { ++ran; });
        });
    for (std::thread& poster : posters)
        poster.join();
    // The tasks run here, after the posters are joined, so ran needs no atomic.
    loop.runUntilIdle();
    EXPECT_EQ(ran, 200);
}

TEST_F(ManualMainLoopTest, ADelayOrIntervalMeantAsNeverStaysInTheFuture)
{
    bool ran = false;
    // Adding the largest duration to the current time would overflow, and a wrapped due time would
    // lie in the past and fire at once.
    loop.postAfter(RoreDedDuration::max(), [&] { ran = true; });
    auto timer = loop.scheduleRepeatingTimer(RoreDedDuration::max(), [&] { ran = true; });
    loop.advance(24h);
    EXPECT_FALSE(ran);
    timer->invalidate();
}

/*
 * Runs a main loop on a real thread and checks order, delays, repeating timers and destruction
 * from within a task. The test thread learns of progress through a small signal with a ten-second
 * default limit, so a stuck loop fails the test instead of hanging it there. Raising and waiting
 * share a mutex, which also makes data written before the raise visible to the waiter.
 */
#include "RoreDed/Runtime/ThreadMainLoop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A flag one thread raises and another waits for, with a time limit.
class Signal {
public:
    void raise()
    {
        std::lock_guard lock(m_mutex);
        m_raised = true;
        m_condition.notify_all();
    }
    bool waitFor(std::chrono::seconds limit = 10s)
    {
        std::unique_lock lock(m_mutex);
        // The flag is never lowered, so a raise that comes before the wait is not lost, and a
        // spurious wakeup does not end the wait.
        return m_condition.wait_for(lock, limit, [&] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_raised = false;
};

} // namespace

TEST(ThreadMainLoop, RunsPostedTasksInOrderOnItsOwnThread)
{
    ThreadMainLoop loop;
    std::vector<int> order;
    std::vector<bool> onMainThread;
    Signal done;
    for (int i = 0; i < 20; ++i)
        loop.post([&, i] {
            order.push_back(i);
            onMainThread.push_back(loop.isMainThread());
        });
    loop.post([&] { done.raise(); });
    ASSERT_TRUE(done.waitFor());
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_TRUE(onMainThread[i]);
    }
    EXPECT_FALSE(loop.isMainThread());
}

TEST(ThreadMainLoop, RunsADelayedTaskAfterItsDelay)
{
    ThreadMainLoop loop;
    Signal done;
    // Read before posting, so the measured span cannot come out shorter than the delay itself.
    auto posted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    loop.postAfter(20ms, [&] {
        ranAt = std::chrono::steady_clock::now();
        done.raise();
    });
    ASSERT_TRUE(done.waitFor());
    EXPECT_GE(ranAt - posted, 20ms);
}

TEST(ThreadMainLoop, FiresARepeatingTimerUntilItIsInvalidated)
{
    ThreadMainLoop loop;
    std::mutex mutex;
    int fires = 0;
    Signal thirdFire;
    std::shared_ptr<roreded::MainLoopTimer> timer = loop.scheduleRepeatingTimer(1ms, [&] {
        // The timer may still fire while the test thread reads the count, so both sides take the
        // mutex.
        std::lock_guard lock(mutex);
        if (++fires == 3)
            thirdFire.raise();
    });
    ASSERT_TRUE(thirdFire.waitFor());
    timer->invalidate();
    // Anything already started finishes; once a task posted after the invalidation has run, no fire follows.
    Signal drained;
    loop.post([&] { drained.raise(); });
    ASSERT_TRUE(drained.waitFor());
    int firesAfterInvalidation = 0;
    {
        std::lock_guard lock(mutex);
        firesAfterInvalidation = fires;
    }
    Signal later;
    // Five timer intervals pass before this task is due, time enough for a timer still active to
    // change the count.
    loop.postAfter(5ms, [&] { later.raise(); });
    ASSERT_TRUE(later.waitFor());
    std::lock_guard lock(mutex);
    EXPECT_EQ(fires, firesAfterInvalidation);
}

TEST(ThreadMainLoop, MayBeDestroyedByOneOfItsOwnTasks)
{
    auto loop = std::make_unique<ThreadMainLoop>();
    Signal destroyed;
    loop->post([&] {
        // Destroys the loop on its own thread, where waiting for that thread to end would never
        // finish. The signal is declared outside the loop, so it can still be raised afterwards.
        loop.reset();
        destroyed.raise();
    });
    EXPECT_TRUE(destroyed.waitFor());
}

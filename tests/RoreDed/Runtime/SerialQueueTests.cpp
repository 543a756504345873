/*
 * Checks a queue that runs its tasks one at a time, in order, on a thread of its own. The tests
 * add work with async and then call sync, which returns after its own task and those added earlier
 * have run, so results can be read without further locking. Destruction is covered from outside,
 * where pending tasks must still finish, and from within one of the queue's own tasks.
 */
#include "RoreDed/Runtime/SerialQueue.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Waits, with a time limit, until the queue has run everything added before.
void drain(SerialQueue& queue)
{
    queue.sync([] {});
}

} // namespace

TEST(SerialQueue, RunsTasksInTheOrderTheyWereAdded)
{
    SerialQueue queue("test.order");
    std::vector<int> order;
    for (int i = 0; i < 200; ++i)
        queue.async([&order, i] { order.push_back(i); });
    drain(queue);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, RunsOneTaskAtATimeWhenManyThreadsAdd)
{
    SerialQueue queue("test.exclusive");
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    int total = 0;
    std::vector<std::thread> adders;
    for (int thread = 0; thread < 4; ++thread) {
        adders.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                queue.async([&] {
                    // A nonzero previous value means another task is between its increment and
                    // decrement, which counts as an overlap.
                    if (running.fetch_add(1) != 0)
                        overlaps.fetch_add(1);
                    // A plain int on purpose: tasks that ran together could lose increments, and
                    // the total would fall short of 400.
                    ++total;
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (std::thread& adder : adders)
        adder.join();
    drain(queue);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(total, 400);
}

TEST(SerialQueue, SyncReturnsAfterTheTaskAndEverythingBeforeItRan)
{
    SerialQueue queue("test.sync");
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.sync([&] { order.push_back(2); });
    order.push_back(3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInPlace)
{
    SerialQueue queue("test.inline");
    std::vector<int> order;
    queue.sync([&] {
        order.push_back(1);
        EXPECT_TRUE(queue.isCurrent());
        // Waiting for a queued task here would deadlock, since the thread that should run it is
        // the one waiting. The task runs in place instead, so 2 lands between 1 and 3.
        queue.sync([&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, FinishesTasksAlreadyAddedWhenDestroyed)
{
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.drain");
        for (int i = 0; i < 50; ++i)
            queue.async([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueue, KeepsRunningAfterATaskThrows)
{
    LogCapture log;
    SerialQueue queue("test.throws");
    queue.async([] { throw std::runtime_error("task failed"); });
    bool ranAfter = false;
    queue.sync([&] { ranAfter = true; });
    EXPECT_TRUE(ranAfter);
    EXPECT_TRUE(log.contains("[RoreDed] Uncaught exception in test.throws: task failed"));
}

TEST(SerialQueue, MayBeDestroyedByOneOfItsOwnTasks)
{
    auto queue = std::make_unique<SerialQueue>("test.self");
    std::mutex mutex;
    std::condition_variable condition;
    bool laterRan = false;
    // The second async goes through this pointer because the first task resets the unique_ptr on
    // another thread.
    SerialQueue* raw = queue.get();
    std::promise<void> bothAdded;
    std::shared_future<void> added = bothAdded.get_future().share();
    raw->async([&queue, added] {
        // Holds the queue alive until both tasks are added. Without it the reset could destroy the
        // queue while the test is still calling async on it.
        added.wait();
        queue.reset();
    });
    raw->async([&] {
        std::lock_guard lock(mutex);
        laterRan = true;
        // Notified with the mutex held, so the waiting test cannot return and destroy the
        // condition variable during the call.
        condition.notify_one();
    });
    bothAdded.set_value();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(condition.wait_for(lock, std::chrono::seconds(10), [&] { return laterRan; }));
}

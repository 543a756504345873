/*
 * Checks that evaluateInOrder runs items on several threads yet hands their results to a consumer
 * strictly by index. Each test passes an item count, a concurrency, an evaluate callback and a
 * consume callback that returns true to stop. Evaluations may overlap, so state they share is
 * atomic or locked, while consumed results go into plain vectors because consume calls must not
 * overlap. The remaining tests cover the limit on running ahead, an evaluation that runs out of
 * memory, and a system that refuses new threads.
 */
#include "Engines/ImageEngine/OrderedParallelEvaluation.h"

#include "RefusedThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Lets one evaluation wait, with a time limit, until another has finished.
class Milestones {
public:
    // The item is recorded before the waiters are woken, so a waitFor that starts later still
    // finds it in the list.
    void reach(int item)
    {
        std::lock_guard lock(m_mutex);
        m_reached.push_back(item);
        m_changed.notify_all();
    }
    bool waitFor(int item)
    {
        std::unique_lock lock(m_mutex);
        // Returns false if ten seconds pass without the item, so a broken scheduler fails the test
        // instead of hanging it. The predicate also copes with spurious wakeups and with other
        // items arriving.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(m_reached.begin(), m_reached.end(), item) != m_reached.end();
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_reached;
};

} // namespace

TEST(OrderedParallelEvaluation, HandsResultsOverInOrderEvenWhenLaterItemsFinishFirst)
{
    Milestones milestones;
    std::atomic<bool> waitedForLaterItem{false};
    std::vector<int> consumed;
    evaluateInOrder<int>(
        6, 3,
        [&](int item) {
            // Item 0 holds its place until item 2 is done, which is possible only if items 0, 1
            // and 2 run together under the concurrency of 3. Its result must still be consumed
            // first.
            if (item == 0)
                waitedForLaterItem = milestones.waitFor(2);
            milestones.reach(item);
            return item * 10;
        },
        [&](int item, int&& result) {
            EXPECT_EQ(result, item * 10);
            consumed.push_back(item);
            return false;
        });
    EXPECT_TRUE(waitedForLaterItem) << "item 2 finished while item 0 was still running";
    EXPECT_EQ(consumed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(OrderedParallelEvaluation, StopsStartingItemsOnceConsumeSaysStop)
{
    std::mutex mutex;
    std::vector<int> started;
    std::vector<int> consumed;
    evaluateInOrder<int>(
        40, 4,
        [&](int item) {
            std::lock_guard lock(mutex);
            started.push_back(item);
            return item;
        },
        [&](int item, int&&) {
            consumed.push_back(item);
            return item == 5;
        });
    EXPECT_EQ(consumed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // While item 5 is being consumed, five items are finished, so with a concurrency of 4 the
    // highest that may have started is 8. Items 6 to 8 may have been evaluated, but they must not
    // be consumed.
    for (int item : started)
        EXPECT_LT(item, 5 + 4) << "never more than the concurrency ahead of the stop";
}

TEST(OrderedParallelEvaluation, RunsNoMoreThanTheConcurrencyAtOnceNorFurtherAhead)
{
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> consumedCount{0};
    std::atomic<bool> ranAhead{false};
    evaluateInOrder<int>(
        30, 3,
        [&](int item) {
            const int now = ++running;
            int previous = mostRunning.load();
            // Raises the maximum without a lock. A failed exchange reloads previous, so the loop
            // ends once this thread has stored its count or another has stored one at least as
            // high.
            while (now > previous && !mostRunning.compare_exchange_weak(previous, now)) {
            }
            // With two items consumed, items up to 4 may run and item 5 would be too far ahead.
            // The counter is atomic because evaluating threads read it while consume raises it.
            if (item >= consumedCount.load() + 3)
                ranAhead = true;
            std::this_thread::yield();
            --running;
            return item;
        },
        [&](int, int&&) {
            ++consumedCount;
            return false;
        });
    EXPECT_LE(mostRunning.load(), 3);
    EXPECT_FALSE(ranAhead);
    EXPECT_EQ(consumedCount.load(), 30);
}

// With a concurrency of 1 each result is consumed before the next item is evaluated. The call list
// needs no lock because everything happens on the caller's thread.
TEST(OrderedParallelEvaluation, RunsOneByOneOnTheCallingThreadWithConcurrencyOne)
{
    const auto caller = std::this_thread::get_id();
    std::vector<std::string> calls;
    evaluateInOrder<int>(
        3, 1,
        [&](int item) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            calls.push_back("evaluate " + std::to_string(item));
            return item;
        },
        [&](int item, int&&) {
            calls.push_back("consume " + std::to_string(item));
            return false;
        });
    EXPECT_EQ(calls, (std::vector<std::string>{"evaluate 0", "consume 0", "evaluate 1", "consume 1", "evaluate 2",
                                               "consume 2"}));
}

// An exception from item 1 must neither escape nor shift the order: its place is filled with an
// empty optional, and items 2 and 3 still follow.
TEST(OrderedParallelEvaluation, TurnsAnEvaluationOutOfMemoryIntoAnEmptyResult)
{
    std::vector<std::optional<int>> consumed;
    evaluateInOrder<std::optional<int>>(
        4, 2,
        [](int item) -> std::optional<int> {
            if (item == 1)
                throw std::bad_alloc();
            return item;
        },
        [&](int, std::optional<int>&& result) {
            consumed.push_back(result);
            return false;
        });
    EXPECT_EQ(consumed, (std::vector<std::optional<int>>{0, std::nullopt, 2, 3}));
}

TEST(OrderedParallelEvaluation, EvaluatesEverythingOnTheCallingThreadWhenNoThreadCanStart)
{
    RefusedThreads refused;
    // If threads could still start, the test would say nothing about the fallback, so it stops
    // here. The object must stay alive during the evaluation, because its destructor restores the
    // default thread attributes.
    ASSERT_TRUE(refused.refusing());
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> consumed;
    bool allHere = true;
    evaluateInOrder<int>(
        6, 4,
        [&](int item) {
            // This plain bool is written without a lock, which is valid only as long as every
            // evaluation stays on the calling thread.
            allHere = allHere && std::this_thread::get_id() == caller;
            return item * 10;
        },
        [&](int, int&& result) {
            consumed.push_back(result);
            return false;
        });
    EXPECT_EQ(consumed, (std::vector<int>{0, 10, 20, 30, 40, 50}));
    EXPECT_TRUE(allHere);
}

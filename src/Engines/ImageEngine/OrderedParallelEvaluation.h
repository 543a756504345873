#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

// Evaluates items 0, 1, ..., count - 1 and hands each result to `consume` strictly in that order, which returns
// true to stop. Up to `concurrency` evaluations run at once, on worker threads, and none starts more than
// `concurrency` items ahead of the first result not yet consumed, so at most that many results wait. After a
// stop no further evaluation starts; those already running finish and are dropped. With a concurrency of 1
// everything runs on the calling thread, one item after the other, exactly as a plain loop would.
//
// `evaluate` must be safe to call from several threads at once and must not depend on the order of the calls.
// An evaluation that runs out of memory yields a default-constructed result.
template <typename Result>
void evaluateInOrder(int count, int concurrency, const std::function<Result(int)>& evaluate,
                     const std::function<bool(int, Result&&)>& consume)
{
    auto oneByOne = [&] {
        for (int index = 0; index < count; ++index) {
            if (consume(index, evaluate(index)))
                return;
        }
    };
    if (concurrency <= 1)
        return oneByOne();

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Result>> results(count);
    int nextToStart = 0;
    int nextToConsume = 0;
    bool stopped = false;

    auto work = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] {
                return stopped || nextToStart >= count || nextToStart < nextToConsume + concurrency;
            });
            if (stopped || nextToStart >= count)
                return;
            const int index = nextToStart++;
            lock.unlock();
            Result result{};
            try {
                result = evaluate(index);
            } catch (const std::bad_alloc&) {
                result = Result{};
            }
            lock.lock();
            results[index] = std::move(result);
            changed.notify_all();
        }
    };

    // Fewer workers than asked for, when the system refuses more threads, only take longer; with none at all the
    // items are evaluated here.
    std::vector<std::jthread> workers;
    for (int i = 0; i < std::min(concurrency, count); ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (workers.empty())
        return oneByOne();

    std::unique_lock lock(mutex);
    while (nextToConsume < count && !stopped) {
        const int index = nextToConsume;
        changed.wait(lock, [&] { return results[index].has_value(); });
        Result result = std::move(*results[index]);
        results[index].reset();
        lock.unlock();
        const bool stop = consume(index, std::move(result));
        lock.lock();
        ++nextToConsume; // lets a worker start one more item
        stopped = stop;
        changed.notify_all();
    }
    stopped = true;
    changed.notify_all();
    lock.unlock();
    // The workers are joined here, after the last running evaluation has finished.
}

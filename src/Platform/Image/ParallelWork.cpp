/*
 * Bounds how many threads image work uses and spreads numbered items over them through one shared
 * atomic counter.
 */
#include "Platform/Image/ParallelWork.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

unsigned imageWorkerCount()
{
    constexpr unsigned mostWorkers = 8;
    // hardware_concurrency() returns 0 when the count is unknown, which becomes one worker.
    return std::clamp(std::thread::hardware_concurrency(), 1u, mostWorkers);
}

unsigned jobsWithinMemory(std::size_t imageBytes, std::size_t bytesPerJob, unsigned cores)
{
    constexpr std::size_t minimumAllowance = std::size_t(256) << 20;
    const std::size_t allowance = std::max(2 * imageBytes, minimumAllowance);
    // A 100 MB image gets the 256 MB minimum, so 60 MB jobs run four at once on eight cores.
    const std::size_t byMemory = allowance / std::max<std::size_t>(bytesPerJob, 1);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(cores, byMemory)));
}

void runInParallel(int itemCount, unsigned workerCount, const std::function<void(int item, unsigned worker)>& work)
{
    std::atomic<int> nextItem{0};
    const auto takeItems = [&](unsigned worker) {
        for (int item = nextItem++; item < itemCount; item = nextItem++) {
            work(item, worker);
        }
    };
    // Raising the count to 1 before the cast keeps a negative one from turning huge.
    const unsigned threadCount = std::min(workerCount, static_cast<unsigned>(std::max(itemCount, 1)));
    std::vector<std::thread> threads;
    for (unsigned worker = 1; worker < threadCount; ++worker) {
        try {
            threads.emplace_back(takeItems, worker);
        } catch (const std::exception&) {
            break; // fewer threads simply take more items each
        }
    }
    takeItems(0);
    // The threads use nextItem and work by reference, so they must end before this frame does.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

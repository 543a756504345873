#include "Platform/Image/ParallelWork.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

unsigned imageWorkerCount()
{
    constexpr unsigned mostWorkers = 8;
    return std::clamp(std::thread::hardware_concurrency(), 1u, mostWorkers);
}

void runInParallel(int itemCount, unsigned workerCount, const std::function<void(int item, unsigned worker)>& work)
{
    std::atomic<int> nextItem{0};
    const auto takeItems = [&](unsigned worker) {
        for (int item = nextItem++; item < itemCount; item = nextItem++) {
            work(item, worker);
        }
    };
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
    for (std::thread& thread : threads) {
        thread.join();
    }
}

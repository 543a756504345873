#pragma once

#include <cstddef>
#include <functional>

// The number of threads worth using for one image operation: the machine's hardware threads, at most eight.
unsigned imageWorkerCount();

// How many jobs on an image of `imageBytes` may run at once on `cores` when each needs about `bytesPerJob` of
// working memory: they share an allowance of twice the image, but never less than 256 MB, so that small pictures
// use the cores while a large photo stays within a few times itself. Always at least one.
unsigned jobsWithinMemory(std::size_t imageBytes, std::size_t bytesPerJob, unsigned cores);

// Runs work(item, worker) for every item in [0, itemCount) on up to `workerCount` threads, the calling thread
// being worker 0. A free worker takes the next item, so uneven items even out. `work` must not throw; when no
// thread can be started, the calling thread does all the items itself.
void runInParallel(int itemCount, unsigned workerCount, const std::function<void(int item, unsigned worker)>& work);

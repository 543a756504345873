#pragma once

#include <functional>

// The number of threads worth using for one image operation: the machine's hardware threads, at most eight.
unsigned imageWorkerCount();

// Runs work(item, worker) for every item in [0, itemCount) on up to `workerCount` threads, the calling thread
// being worker 0. A free worker takes the next item, so uneven items even out. `work` must not throw; when no
// thread can be started, the calling thread does all the items itself.
void runInParallel(int itemCount, unsigned workerCount, const std::function<void(int item, unsigned worker)>& work);

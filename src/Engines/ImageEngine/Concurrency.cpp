#include "Engines/ImageEngine/ImageCodecs.h"

#include "Platform/Image/ParallelWork.h"

#include <algorithm>
#include <sched.h>
#include <thread>

int ImageCodecs::usableCores()
{
    // The affinity mask, not the machine's core count: under taskset or a container's CPU set, threads beyond the
    // allowed cores only queue.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return std::max(1, CPU_COUNT(&allowed));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int ImageCodecs::concurrentJobs(std::size_t imageBytes, std::size_t bytesPerJob)
{
    return static_cast<int>(jobsWithinMemory(imageBytes, bytesPerJob, static_cast<unsigned>(usableCores())));
}

#include "Engines/ImageEngine/ImageCodecs.h"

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
    // Parallel jobs share an allowance of twice the image, but never less than 256 MB: small pictures use the
    // cores, while a large photo stays within a few times itself.
    constexpr std::size_t minimumAllowance = std::size_t(256) << 20;
    const std::size_t allowance = std::max(2 * imageBytes, minimumAllowance);
    const std::size_t byMemory = allowance / std::max<std::size_t>(bytesPerJob, 1);
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(usableCores(), byMemory)));
}

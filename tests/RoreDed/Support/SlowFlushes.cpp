/*
 * Delays a set number of this program's fsync calls, each of which takes one from a counter under
 * a single lock and then makes the system call itself.
 */
#include "RoreDed/Support/SlowFlushes.h"

#include <condition_variable>
#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::mutex lock;
std::condition_variable changed;
int slowFlushesLeft = 0;
int slowFlushesBegun = 0;
std::chrono::milliseconds slowDelay{0};

void waitIfSlowed()
{
    std::unique_lock held(lock);
    if (slowFlushesLeft == 0)
        return;
    --slowFlushesLeft;
    ++slowFlushesBegun;
    changed.notify_all();
    // Waiting gives the lock up, so disarm can zero the delay and end the wait early; any other
    // wake-up finds the delay non-zero and sleeps on.
    changed.wait_for(held, slowDelay, [] { return slowDelay.count() == 0; });
}

} // namespace

extern "C" int fsync(int descriptor)
{
    waitIfSlowed();
    // Goes straight to the kernel, because calling fsync by name would re-enter this function.
    return static_cast<int>(::syscall(SYS_fsync, descriptor));
}

namespace slowflushes {

void slowNext(int count, std::chrono::milliseconds delay)
{
    std::lock_guard held(lock);
    slowFlushesLeft = count;
    slowFlushesBegun = 0;
    slowDelay = delay;
}

void disarm()
{
    std::lock_guard held(lock);
    slowFlushesLeft = 0;
    slowDelay = std::chrono::milliseconds(0);
    changed.notify_all();
}

bool waitForASlowFlush(std::chrono::milliseconds limit)
{
    std::unique_lock held(lock);
    return changed.wait_for(held, limit, [] { return slowFlushesBegun > 0; });
}

} // namespace slowflushes

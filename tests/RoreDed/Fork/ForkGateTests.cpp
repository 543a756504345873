// The fork gate's promise that a child forked without exec finds every lock of the client free, put to the ways a
// thread may enter the gate while a fork waits: real fork() children of this test process, each under a watchdog.
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/SerialQueue.h"
#include "Support/ChildProgram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A way into the gate that passes a fork waiting for it: `once` runs the work inside the gate that way.
struct WayPastAWaitingFork {
    const char* what;
    std::function<void(const std::function<void()>& work)> once;
};

const WayPastAWaitingFork waysPastAWaitingFork[] = {
    {"a hold lent to a caller",
     [](const std::function<void()>& work) {
         ForkGate::Hold hold = ForkGate::Hold::lent();
         work();
     }},
    {"a hold of a lender that has lent",
     [](const std::function<void()>& work) {
         static ForkGate::Lender lender;
         lender.lend();
         ForkGate::Hold hold = lender.hold();
         work();
     }},
    {"a task run for a thread that holds only a pass",
     [](const std::function<void()>& work) {
         static SerialQueue queue("test.fork.sync");
         ForkGate::Pass pass;
         queue.sync(work);
     }},
    {"the last task of a queue destroyed outside the gate",
     [](const std::function<void()>& work) {
         // On the heap, as the client's queues are: one on another thread's stack is gone in a child, where its fork
         // hook still runs.
         auto queue = std::make_unique<SerialQueue>("test.fork.destroyed");
         queue->async(work);
     }},
};

// Spins rather than sleeps, so that the thread is back at once however loaded the machine is.
void spinFor(std::chrono::microseconds time)
{
    auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
    }
}

TEST(ForkGateTests, AChildFindsALockFreeWhicheverWayAThreadEnteredTheGateWhileTheForkWaited)
{
    // A thread takes a gated lock over and over, with short pauses in which a fork finds the gate free; each child
    // tries the lock once. One that finds it held was cloned with a thread inside it, which never lets go there.
    constexpr int childrenPerWay = 60;
    for (const WayPastAWaitingFork& way : waysPastAWaitingFork) {
        roreded::GatedMutex probe;
        const pid_t parent = getpid();
        std::atomic<bool> running{true};
        std::atomic<bool> started{false};
        std::thread taker([&] {
            while (running.load()) {
                // Held long enough that a fork which lets the thread in clones it held. A task that was waiting at
                // the fork runs in the child too, where it leaves the lock alone.
                way.once([&] {
                    if (getpid() != parent)
                        return;
                    std::lock_guard lock(probe);
                    spinFor(300us);
                });
                started = true;
                spinFor(100us);
            }
        });
        while (!started.load())
            std::this_thread::yield();
        // Memory that the kernel copies for each child before the taker's stack and the probe on this thread's (new
        // mappings lie below the older ones, and a fork copies them upwards): a thread let in after the fork found
        // the gate free then has time to take the lock before the child's copy of it is made.
        std::vector<char> ballast(128 << 20, 1);
        int held = 0;
        int off = 0;
        int hung = 0;
        for (int run = 0; run < childrenPerWay; ++run) {
            pid_t child = fork();
            if (child == 0)
                _exit(!ForkGate::Pass() ? 2 : probe.try_lock() ? 0 : 1);
            const std::optional<int> status = waitStatusWithin(child, 10s);
            int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
            held += code == 1;
            off += code == 2;
            hung += code == -1;
            if (status && WIFSIGNALED(*status))
                ADD_FAILURE() << "a child was killed by signal " << WTERMSIG(*status) << " (" << way.what << ")";
        }
        running = false;
        taker.join();
        EXPECT_EQ(held, 0) << held << " of " << childrenPerWay << " children found the lock held, taken through "
                           << way.what;
        EXPECT_EQ(off, 0) << "in " << off << " of " << childrenPerWay << " children the fork had found the client busy";
        EXPECT_EQ(hung, 0) << hung << " of " << childrenPerWay << " children did not end (" << way.what << ")";
    }
}

} // namespace

/*
 * Checks that a mutex shared by contending threads stays usable in a child process made by fork,
 * and that its recursive variant counts its locks. Eight threads keep taking the mutex while the
 * main thread forks fifty children, and a child that cannot lock it and exit within ten seconds
 * counts as a failure. The recursive mutex is probed from a second thread, because its holder can
 * take it again at any depth.
 */
#include "RoreDed/Runtime/GatedLock.h"

#include "Support/ChildProgram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(GatedMutex, ThreadsThatContendTakeItOneAtATimeAndEveryChildForkedMeanwhileFindsItFree)
{
    roreded::GatedMutex mutex;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread)
        threads.emplace_back([&] {
            while (running.load()) {
                std::lock_guard lock(mutex);
                int now = inside.fetch_add(1) + 1;
                // Raises the maximum to now. A failed exchange reloads seen, so the loop ends once
                // the stored value is at least now; two simultaneous holders would leave 2 here.
                for (int seen = mostInside.load(); now > seen && !mostInside.compare_exchange_weak(seen, now);) {
                }
                ++counter;
                inside.fetch_sub(1);
            }
        });
    int childrenWithTheMutexHeld = 0;
    for (int fork = 0; fork < 50; ++fork) {
        pid_t child = ::fork();
        if (child == 0) {
            // The only thread here: the mutex is free unless a thread of the parent's held it at the fork.
            mutex.lock();
            mutex.unlock();
            // _exit skips the exit handlers and stdio buffers copied from the parent.
            _exit(0);
        }
        ASSERT_GT(child, 0);
        std::optional<int> status = waitStatusWithin(child, 10s);
        if (!status || !WIFEXITED(*status))
            ++childrenWithTheMutexHeld;
    }
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(childrenWithTheMutexHeld, 0);
    EXPECT_EQ(mostInside.load(), 1);
    std::lock_guard lock(mutex);
    EXPECT_GT(counter, 0);
}

TEST(GatedMutex, ARecursiveOneIsTakenAgainByItsHolderAndFreedByItsLastUnlock)
{
    roreded::GatedRecursiveMutex mutex;
    auto takenElsewhere = [&] {
        bool taken = false;
        std::thread([&] {
            taken = mutex.try_lock();
            if (taken)
                mutex.unlock();
        }).join();
        return taken;
    };
    mutex.lock();
    mutex.lock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    mutex.unlock();
    EXPECT_FALSE(takenElsewhere()) << "one lock of three is still held";
    mutex.unlock();
    EXPECT_TRUE(takenElsewhere());
}

} // namespace

// A fork while the client's operations store values that take long to reach the disk: real fork() children of
// this test process, with a stand-in for fsync that holds the flushes back.
#include "RoreDed/Fork/ForkTestEnvironment.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Support/SlowFlushes.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class StoredValueForkTests : public ForkTestEnvironment {
protected:
    void TearDown() override
    {
        slowflushes::disarm();
        ForkTestEnvironment::TearDown();
    }
};

// An operation of a host that stores a value under a lock of the client.
struct StoringOperation {
    const char* what;
    std::function<void(RoreDedSDK& client, int thread)> once;
};

const StoringOperation storingOperations[] = {
    {"identifying", [](RoreDedSDK& client, int) { client.identify("someone"); }},
    {"registering properties",
     [](RoreDedSDK& client, int thread) { client.registerProperties({{"thread " + std::to_string(thread), true}}); }},
    {"opting out", [](RoreDedSDK& client, int) { client.optOut(); }},
};

TEST_F(StoredValueForkTests, AForkDoesNotWaitForAStoredValueToReachTheDisk)
{
    // Every flush takes far longer than a fork waits for the client (a second) before turning it off in the child:
    // a child forked while one is under way finds the client on only when no lock of the client is held across it.
    for (const StoringOperation& operation : storingOperations) {
        SCOPED_TRACE(operation.what);
        auto client = RoreDedSDK::with(serverConfig());
        slowflushes::slowNext(1000, 3s);
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread)
            threads.emplace_back([&, thread] { operation.once(*client, thread); });
        ASSERT_TRUE(slowflushes::waitForASlowFlush(10s));

        const auto forking = std::chrono::steady_clock::now();
        pid_t child = fork();
        if (child == 0)
            _exit(ForkGate::Pass() ? 0 : 1);
        const auto forkTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                   - forking);
        const std::optional<int> status = waitStatusWithin(child, 10s);
        slowflushes::disarm();
        for (std::thread& thread : threads)
            thread.join();
        client->close();
        std::cout << operation.what << ": fork() took " << forkTook.count() << " ms\n";
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "the child " << describe(status) << " (1: the client was off), its fork took " << forkTook.count()
            << " ms";
    }
}

} // namespace

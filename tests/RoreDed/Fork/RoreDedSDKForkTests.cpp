// The client in programs that fork without exec: real fork() children of this test process against a real HTTPS
// server on loopback, each child under a watchdog.
#include "RoreDed/Fork/ForkTestEnvironment.h"
#include "RoreDed/Lifecycle/ApplicationLifecyclePublisher.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/MainLoop.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Utils/RoreDedApplicationInfo.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using RoreDedSDKForkTests = ForkTestEnvironment;

// What a host thread does with a lock of the client, over and over, while another thread forks.
struct HostUseOfALock {
    const char* what;
    std::function<void(RoreDedSDK& client)> once;
};

const HostUseOfALock hostUsesOfLocks[] = {
    {"subscribing to and dropping an event bus",
     [](RoreDedSDK& client) { (void)client.onEventCaptured.subscribe([](const std::shared_ptr<RoreDedEvent>&) {}); }},
    {"setting the screen's size",
     [](RoreDedSDK&) { RoreDedSDK::screenInfo()->setScreenSize(RoreDedScreenSize{1280, 800}); }},
    {"firing a lifecycle bus", [](RoreDedSDK&) { ApplicationLifecyclePublisher::shared().applicationDidBecomeActive(); }},
    {"replacing the before-send transforms", [](RoreDedSDK& client) { client.config()->setBeforeSend({}); }},
};

// In a child: every lock of the table once, and a capture, which runs the event bus, reads the screen's size and
// runs the before-send transforms.
void touchEveryLockOfTheTable(RoreDedSDK& client)
{
    for (const HostUseOfALock& use : hostUsesOfLocks)
        use.once(client);
    client.capture("In the child");
}

// How many of the children did not exit with status 0 within `limit` of all of them.
int childrenNotEndedWell(const std::vector<pid_t>& children, std::chrono::milliseconds limit)
{
    int notEndedWell = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (pid_t child : children) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::optional<int> status = waitStatusWithin(child, std::max(left, std::chrono::milliseconds(0)));
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            ++notEndedWell;
    }
    return notEndedWell;
}

TEST_F(RoreDedSDKForkTests, AChildThatExitsAtOnceDoesNotWaitForItsParentsNetworkThreads)
{
    // The client's exit handler waits up to 2 s for the I/O threads it knows of; a child has none of them.
    auto client = RoreDedSDK::with(serverConfig());
    client->capture("Before");
    client->flush();
    ASSERT_TRUE(waitForUploaded("Before", 1, 10s));
    for (int run = 0; run < 3; ++run) {
        pid_t child = forkChild([] {});
        ASSERT_GT(child, 0);
        const std::optional<int> status = waitStatusWithin(child, 1500ms);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "run " << run << ": the child " << describe(status);
    }
}

TEST_F(RoreDedSDKForkTests, ChildrenForkedWhileTheClientClosesAndSetsUpAgainExitAtOnce)
{
    // Every close lets the network thread of the client's session end after it has spoken TLS for the batches the
    // capturing threads flush, and every set-up starts another. Children that only exit are forked from four
    // threads meanwhile: their exit tears the TLS library down, which must find none of its locks held there.
    constexpr int forkingThreads = 4;
    constexpr int childrenPerThread = 250;
    // A short queue keeps each set-up's listing of the folder, which forks wait for, short.
    const auto config = [&] {
        std::shared_ptr<RoreDedConfig> config = serverConfig();
        config->maxQueueSize = 100;
        return config;
    };
    auto client = RoreDedSDK::with(config());
    std::atomic<bool> running{true};
    std::vector<std::thread> parentThreads;
    for (int thread = 0; thread < 4; ++thread)
        parentThreads.emplace_back([&] {
            while (running.load()) {
                client->capture("Parent");
                client->flush();
                std::this_thread::sleep_for(5ms);
            }
        });
    parentThreads.emplace_back([&] {
        while (running.load()) {
            client->close();
            // Forks wait while a set-up holds the client: they go on while the closed session's thread ends.
            std::this_thread::sleep_for(5ms);
            client->setup(config());
        }
    });
    std::atomic<int> notEndedWell{0};
    std::vector<std::thread> forkers;
    for (int thread = 0; thread < forkingThreads; ++thread)
        forkers.emplace_back([&] {
            // Children are reaped as they end, so that only the hung ones wait for the watchdog at the end.
            std::vector<pid_t> children;
            for (int run = 0; run < childrenPerThread; ++run) {
                children.push_back(forkChild([] {}));
                std::erase_if(children, [&](pid_t child) {
                    int status = 0;
                    if (waitpid(child, &status, WNOHANG) != child)
                        return false;
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                        ++notEndedWell;
                    return true;
                });
            }
            notEndedWell += childrenNotEndedWell(children, 10s);
        });
    for (std::thread& thread : forkers)
        thread.join();
    running = false;
    for (std::thread& thread : parentThreads)
        thread.join();
    EXPECT_EQ(notEndedWell.load(), 0) << notEndedWell.load() << " of " << forkingThreads * childrenPerThread
                                      << " children hung in their exit or did not end well";
}

TEST_F(RoreDedSDKForkTests, AChildThatLivesOnDoesNotStopItsParentsUploads)
{
    // Every batch takes a while, so the child is forked with one in flight, holding the right to send.
    server.setHandler([](const RecordedRequest&) {
        std::this_thread::sleep_for(300ms);
        return ScriptedAnswer{};
    });
    auto client = RoreDedSDK::with(serverConfig());
    client->capture("In flight");
    client->flush();
    ASSERT_TRUE(server.waitForRequests(1));
    pid_t child = forkChild([] { pause(); });
    ASSERT_GT(child, 0);

    ASSERT_TRUE(waitForUploaded("In flight", 1, 10s));
    for (int event = 0; event < 5; ++event)
        client->capture("While the child lives");
    auto end = std::chrono::steady_clock::now() + 10s;
    while (uploaded("While the child lives") < 5 && std::chrono::steady_clock::now() < end) {
        client->flush();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(uploaded("While the child lives"), 5u) << "the parent sent nothing while its child lived";
    EXPECT_FALSE(waitStatusWithin(child, 0ms)) << "the child lived on throughout";
}

TEST_F(RoreDedSDKForkTests, ChildrenForkedWhileEightThreadsCaptureCaptureAndExit)
{
    auto client = RoreDedSDK::with(serverConfig());
    std::atomic<bool> running{true};
    std::vector<std::thread> capturers;
    for (int thread = 0; thread < 8; ++thread)
        capturers.emplace_back([&, thread] {
            while (running.load()) {
                client->capture("Parent", RoreDedProperties{{"thread", thread}});
                client->flush();
            }
        });
    for (int run = 0; run < 12; ++run) {
        std::this_thread::sleep_for(10ms);
        pid_t child = forkChild([&] {
            for (int event = 0; event < 3; ++event)
                client->capture("Child");
            client->flush();
        });
        ASSERT_GT(child, 0);
        const std::optional<int> status = waitStatusWithin(child, 5s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            running = false;
            for (std::thread& thread : capturers)
                thread.join();
            FAIL() << "child " << run << " " << describe(status);
        }
    }
    running = false;
    for (std::thread& thread : capturers)
        thread.join();
}

TEST_F(RoreDedSDKForkTests, ADaemonForkedAfterSetUpDeliversItsEvents)
{
    // A program sets up, captures, and daemonises: it forks and leaves at once. The daemon captures on and sends.
    int daemonPid[2];
    ASSERT_EQ(pipe(daemonPid), 0);
    pid_t program = forkChild([&] {
        auto client = RoreDedSDK::with(serverConfig());
        for (int event = 0; event < 5; ++event)
            client->capture("Before the daemon");
        client->flush();
        pid_t daemon = fork();
        if (daemon != 0) {
            (void)!write(daemonPid[1], &daemon, sizeof daemon);
            return;
        }
        for (int event = 0; event < 40; ++event)
            client->capture("From the daemon");
        for (int round = 0; round < 200; ++round) {
            client->flush();
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_GT(program, 0);
    pid_t daemon = 0;
    ASSERT_EQ(read(daemonPid[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    close(daemonPid[0]);
    close(daemonPid[1]);
    const std::optional<int> programStatus = waitStatusWithin(program, 5s);
    bool delivered = waitForUploaded("From the daemon", 40, 15s) && waitForUploaded("Before the daemon", 5, 5s);
    kill(daemon, SIGKILL);
    ASSERT_TRUE(programStatus && WIFEXITED(*programStatus) && WEXITSTATUS(*programStatus) == 0)
        << "the program " << describe(programStatus);
    EXPECT_TRUE(delivered) << uploaded("From the daemon") << " of the daemon's 40 events and "
                           << uploaded("Before the daemon") << " of the 5 captured before it were delivered";
}

TEST_F(RoreDedSDKForkTests, AForkFromInsideTheClientLeavesItOffInTheChildWhichSaysSoOnce)
{
    // The forking thread is inside a capture, so the client cannot be at rest: the child must not touch it.
    LogCapture log;
    auto client = RoreDedSDK::with(serverConfig());
    client->debug(true);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = -1;
    auto token = client->onEventCaptured.subscribe([&](const std::shared_ptr<RoreDedEvent>&) {
        if (child != -1)
            return;
        child = forkChild([&] {
            for (int event = 0; event < 3; ++event)
                client->capture("In the child");
            client->flush();
            client->close();
            std::vector<std::string> lines = log.lines();
            auto said = static_cast<int>(std::count(
                lines.begin(), lines.end(),
                "[RoreDed] This process was forked while the client was busy: the client is off in it, and its "
                "operations do nothing."));
            (void)!write(report[1], &said, sizeof said);
        });
    });
    client->capture("Forking");
    ASSERT_GT(child, 0);
    const std::optional<int> status = waitStatusWithin(child, 5s);
    int said = 0;
    bool reported = read(report[0], &said, sizeof said) == static_cast<ssize_t>(sizeof said);
    close(report[0]);
    close(report[1]);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child " << describe(status);
    EXPECT_TRUE(reported && said == 1) << "the child said it " << said << " times";

    client->capture("After the fork");
    client->flush();
    ASSERT_TRUE(waitForUploaded("After the fork", 1, 10s));
    EXPECT_EQ(uploaded("Forking"), 1u);
    EXPECT_EQ(uploaded("In the child"), 0u);
}

TEST_F(RoreDedSDKForkTests, AChildFindsFreeEveryLockOfTheClientThatAHostThreadTakes)
{
    // Each child is forked while a host thread may be inside that lock; it takes every lock once and exits at
    // once. A lock held at the fork stays held in the child for good: the child hangs until the watchdog.
    constexpr int childrenPerUse = 100;
    auto client = RoreDedSDK::with(serverConfig());
    for (const HostUseOfALock& use : hostUsesOfLocks) {
        std::atomic<bool> hostRuns{true};
        std::atomic<bool> hostStarted{false};
        std::thread host([&] {
            while (hostRuns.load()) {
                use.once(*client);
                hostStarted = true;
            }
        });
        // The forks are meant to meet the host inside the lock: they start once it uses the lock.
        while (!hostStarted.load())
            std::this_thread::yield();
        std::vector<pid_t> children;
        for (int run = 0; run < childrenPerUse; ++run) {
            pid_t child = fork();
            if (child == 0) {
                touchEveryLockOfTheTable(*client);
                _exit(0);
            }
            children.push_back(child);
        }
        hostRuns = false;
        host.join();
        const int hung = childrenNotEndedWell(children, 20s);
        EXPECT_EQ(hung, 0) << hung << " of " << childrenPerUse << " children forked while a host thread was "
                           << use.what << " did not finish";
    }
}

// What a host thread calls over and over while another thread forks where the client is off in the child: public
// functions that run without an operation of the client, and operations whose locks the child's fork hooks take.
struct HostCallIntoTheClient {
    const char* what;
    std::function<void(RoreDedSDK& client)> once;
};

// Long texts keep those locks held while they are copied, so that forks meet a thread inside them.
const std::string longText(1 << 20, 'x');

const HostCallIntoTheClient hostCallsIntoTheClient[] = {
    {"reading and setting the application's facts",
     [](RoreDedSDK&) {
         RoreDedApplicationInfo info = RoreDedApplicationInfo::current();
         info.build = longText;
         RoreDedApplicationInfo::setCurrent(std::move(info));
     }},
    {"reading and setting the library's name", [](RoreDedSDK&) { setRoreDedSdkName(roreDedSdkName()); }},
    {"reading and setting the shared main loop",
     [](RoreDedSDK&) { roreded::MainLoop::setShared(roreded::MainLoop::shared()); }},
    {"touching the shared session", [](RoreDedSDK&) { RoreDedSessionManager::shared()->touchSession(); }},
    {"loading flags and flushing",
     [](RoreDedSDK& client) {
         client.reloadFeatureFlags();
         client.flush();
     }},
};

// In a child where the client is off: every call of the table once, then the client's first use there, which runs
// its fork hooks.
void callEveryFunctionOfTheTable(RoreDedSDK& client)
{
    for (const HostCallIntoTheClient& call : hostCallsIntoTheClient)
        call.once(client);
    client.capture("In the child");
}

TEST_F(RoreDedSDKForkTests, AChildWhereTheClientIsOffTakesNoLockItsParentsThreadsMayHaveHeld)
{
    // Each child is forked from inside the client, which leaves the client off there without waiting for the
    // host's threads: a lock one of them held stays held in the child for good, and the child hangs on it.
    constexpr int childrenPerCall = 100;
    auto client = RoreDedSDK::with(serverConfig());
    const RoreDedApplicationInfo applicationBefore = RoreDedApplicationInfo::current();
    setRoreDedSdkName(std::string(roreDediOSSdkName) + longText);
    for (const HostCallIntoTheClient& call : hostCallsIntoTheClient) {
        std::atomic<bool> hostRuns{true};
        std::atomic<bool> hostStarted{false};
        std::thread host([&] {
            while (hostRuns.load()) {
                call.once(*client);
                hostStarted = true;
            }
        });
        while (!hostStarted.load())
            std::this_thread::yield();
        std::vector<pid_t> children;
        for (int run = 0; run < childrenPerCall; ++run) {
            ForkGate::Pass insideTheClient;
            pid_t child = fork();
            if (child == 0) {
                callEveryFunctionOfTheTable(*client);
                _exit(0);
            }
            children.push_back(child);
        }
        hostRuns = false;
        host.join();
        const int hung = childrenNotEndedWell(children, 20s);
        EXPECT_EQ(hung, 0) << hung << " of " << childrenPerCall << " children forked while a host thread was "
                           << call.what << " did not finish";
    }
    setRoreDedSdkName(roreDediOSSdkName);
    RoreDedApplicationInfo::setCurrent(applicationBefore);
}

TEST_F(RoreDedSDKForkTests, AForkWhileAnotherClientClosesGivesTheChildAWorkingClient)
{
    // Closing stops a client's queues and waits for their workers while inside the client: a fork meanwhile must
    // neither wait for the closing nor find the client busy, so every child's client captures.
    constexpr int rounds = 60;
    auto client = RoreDedSDK::with(serverConfig());
    std::atomic<bool> closing{true};
    std::thread closer([&] {
        while (closing.load()) {
            auto other = RoreDedSDK::with(quietConfig(configForServer(server.baseUrl(), server.authorityCertificate(),
                                                                      "phc_closing")));
            // Records still to write when the close begins keep its wait for the logs worker going.
            for (int record = 0; record < 50; ++record)
                other->captureLog("Before closing");
            other->close();
        }
    });
    int off = 0;
    for (int run = 0; run < rounds; ++run) {
        pid_t child = fork();
        if (child == 0) {
            std::atomic<bool> captured{false};
            auto token = client->onEventCaptured.subscribe([&](const std::shared_ptr<RoreDedEvent>&) { captured = true; });
            client->capture("In the child");
            _exit(captured ? 0 : 1);
        }
        const std::optional<int> status = waitStatusWithin(child, 10s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            ++off;
    }
    closing = false;
    closer.join();
    EXPECT_EQ(off, 0) << "in " << off << " of " << rounds << " children the client was off or hung";
}

} // namespace

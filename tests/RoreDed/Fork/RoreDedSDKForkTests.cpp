// The client in programs that fork without exec: real fork() children of this test process against a real HTTPS
// server on loopback, each child under a watchdog.
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "Support/ChildProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class RoreDedSDKForkTests : public FacadeEnvironment {
protected:
    std::shared_ptr<RoreDedConfig> serverConfig() { return quietConfig(configForServer(server)); }

    // How many events of that name the server received in batches.
    size_t uploaded(const std::string& name) const
    {
        size_t count = 0;
        for (const RecordedRequest& request : server.requests()) {
            std::optional<RoreDedProperties> body = request.path == "/batch" ? fromJSONData(request.body) : std::nullopt;
            const RoreDedArray* batch = body ? (*body)["batch"].getIf<RoreDedArray>() : nullptr;
            for (const RoreDedValue& event : batch ? *batch : RoreDedArray{})
                if (const RoreDedProperties* object = event.getIf<RoreDedProperties>())
                    if (auto found = object->find("event"); found != object->end() && found->second == RoreDedValue(name))
                        ++count;
        }
        return count;
    }

    bool waitForUploaded(const std::string& name, size_t count, std::chrono::milliseconds limit) const
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (uploaded(name) < count) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Forks a child that runs `body` and ends with exit(0) (its exit handlers run) when body returns.
    static pid_t forkChild(const std::function<void()>& body)
    {
        pid_t child = fork();
        if (child == 0) {
            body();
            std::exit(0);
        }
        return child;
    }

    static std::string describe(const std::optional<int>& status)
    {
        if (!status)
            return "was still running at the watchdog's limit";
        if (WIFSIGNALED(*status))
            return "was killed by signal " + std::to_string(WTERMSIG(*status));
        return "exited with status " + std::to_string(WEXITSTATUS(*status));
    }

    HttpsTestServer server;
};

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

} // namespace

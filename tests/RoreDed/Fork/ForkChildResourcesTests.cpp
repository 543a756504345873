// What the client leaves to children forked from a program that uses it: a program the host starts, by fork() and
// exec() or by posix_spawn(), inherits none of its descriptors, and a child that never calls the client runs none of
// its threads and makes none of its sockets.
#include "RoreDed/Fork/ForkTestEnvironment.h"
#include "Support/ForkedChild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class ForkChildResourcesTests : public ForkTestEnvironment {
protected:
    // A client that uses everything it has that makes threads or descriptors: the network monitor, the flush
    // timer and an HTTPS connection kept open after an upload.
    std::shared_ptr<RoreDedSDK> clientWithAConnection()
    {
        auto config = serverConfig();
        config->disableQueueTimerForTesting = false;
        config->disableReachabilityForTesting = false;
        auto client = RoreDedSDK::with(config);
        client->capture("Before the fork");
        client->flush();
        EXPECT_TRUE(waitForUploaded("Before the fork", 1, 10s));
        return client;
    }

    // How the host starts a program: fork() runs the fork handlers, posix_spawn() (and glibc's system(), which uses
    // it) does not.
    enum class Start { forkAndExec, spawn };

    // The "number target" lines of the descriptors that a program this process starts inherits.
    std::set<std::string> descriptorsAStartedProgramInherits(Start how = Start::forkAndExec)
    {
        const std::filesystem::path listing = dataHome / "descriptors";
        pid_t child = -1;
        if (how == Start::spawn) {
            child = startProgram({LIST_OPEN_DESCRIPTORS_PROGRAM}, {}, {.standardOutput = listing, .standardError = {}});
        } else if ((child = fork()) == 0) {
            int output = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (output < 0 || dup2(output, STDOUT_FILENO) < 0)
                _exit(3);
            execl(LIST_OPEN_DESCRIPTORS_PROGRAM, LIST_OPEN_DESCRIPTORS_PROGRAM, nullptr);
            _exit(4);
        }
        const std::optional<int> status = waitStatusWithin(child, 10s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the listing program failed";
        std::set<std::string> lines;
        std::ifstream file(listing);
        for (std::string line; std::getline(file, line);)
            lines.insert(line);
        return lines;
    }

    // The targets of this process's socket descriptors, such as "socket:[1234]".
    static std::set<std::string> socketsOfThisProcess()
    {
        std::set<std::string> sockets;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (target.starts_with("socket:"))
                sockets.insert(target);
        }
        return sockets;
    }

    // Of what a started program inherited, what was not open before the clients began: the test's own server, in
    // this process, keeps the connections it accepted (its library makes them inheritable), and they are the
    // server's, not a client's.
    std::vector<std::string> clientDescriptorsIn(const std::set<std::string>& inherited,
                                                 const std::set<std::string>& before) const
    {
        std::vector<std::string> clients;
        std::set_difference(inherited.begin(), inherited.end(), before.begin(), before.end(),
                            std::back_inserter(clients));
        std::erase_if(clients, [&](const std::string& descriptor) {
            return descriptor.ends_with(" port " + std::to_string(server.port()));
        });
        return clients;
    }

    // A client that reaches the server by a name its own network code must look up. libcurl answers "localhost"
    // itself, so connections go on to "127.1", which only the C library's resolver turns into an address (with no
    // DNS server involved); the certificate still names "localhost".
    std::shared_ptr<RoreDedConfig> configByName(const std::string& projectToken)
    {
        const std::string port = std::to_string(server.port());
        auto config = quietConfig(
            configForServer("https://localhost:" + port, server.authorityCertificate(), projectToken));
        config->urlSessionConfiguration->connectTo = {"localhost:" + port + ":127.1:" + port};
        config->disableReachabilityForTesting = false;
        return config;
    }
};

TEST_F(ForkChildResourcesTests, AProgramExecutedByAForkedChildInheritsNoDescriptorOfTheClient)
{
    const std::set<std::string> before = descriptorsAStartedProgramInherits();
    auto client = clientWithAConnection();
    const std::vector<std::string> inherited = clientDescriptorsIn(descriptorsAStartedProgramInherits(), before);
    std::string listed;
    for (const std::string& descriptor : inherited)
        listed += "\n  " + descriptor;
    EXPECT_TRUE(inherited.empty()) << "the executed program inherited " << inherited.size()
                                   << " descriptors of the client:" << listed;
}

TEST_F(ForkChildResourcesTests, NoProgramStartedWhileClientsUploadByNameAndSetUpInheritsTheirDescriptors)
{
    // Descriptors of the client appear at any moment while it works: connections, wake-ups, name lookups, the
    // certificate authorities it loads, the network monitor's files. Each way of starting a program runs this often
    // against threads that upload and two that set clients up and close them, each set-up making its network
    // handle, loading its authorities and looking the name up afresh.
    constexpr int runsOfEachWay = 30;
    constexpr int uploadingThreads = 4;
    const std::set<std::string> before = descriptorsAStartedProgramInherits();
    auto client = RoreDedSDK::with(configByName("phc_uploading"));
    std::atomic<bool> working{true};
    std::vector<std::thread> workers;
    for (int thread = 0; thread < uploadingThreads; ++thread)
        workers.emplace_back([&, thread] {
            while (working.load()) {
                client->capture("Uploading", RoreDedProperties{{"thread", thread}});
                client->flush();
            }
        });
    for (int thread = 0; thread < 2; ++thread)
        workers.emplace_back([&, thread] {
            while (working.load()) {
                auto other = RoreDedSDK::with(configByName("phc_setting_up_" + std::to_string(thread)));
                other->capture("Set up");
                other->flush();
                std::this_thread::sleep_for(20ms);
                other->close();
            }
        });
    std::map<Start, int> leakingRuns;
    std::set<std::string> leaked;
    for (int run = 0; run < 2 * runsOfEachWay; ++run) {
        const Start how = run % 2 ? Start::spawn : Start::forkAndExec;
        const std::vector<std::string> inherited = clientDescriptorsIn(descriptorsAStartedProgramInherits(how), before);
        if (!inherited.empty())
            ++leakingRuns[how];
        for (const std::string& descriptor : inherited)
            leaked.insert(descriptor.substr(descriptor.find(' ') + 1));
    }
    working = false;
    for (std::thread& worker : workers)
        worker.join();
    std::string listed;
    for (const std::string& descriptor : leaked)
        listed += "\n  " + descriptor;
    EXPECT_TRUE(leaked.empty()) << "programs inherited descriptors of the client in " << leakingRuns[Start::forkAndExec]
                                << " of " << runsOfEachWay << " runs through fork()+exec() and in "
                                << leakingRuns[Start::spawn] << " of " << runsOfEachWay
                                << " through posix_spawn():" << listed;
    EXPECT_TRUE(waitForUploaded("Uploading", 1, 10s)) << "nothing reached the server by name";
}

TEST_F(ForkChildResourcesTests, AProgramStartedWhileTheFirstSetUpReadsTheTLSConfigurationInheritsNoneOfIt)
{
    // The first set-up of a process sets libcurl up, and with it the TLS library, which reads its configuration
    // file. A named pipe in its place holds that reading until the program has started another.
    const std::filesystem::path configuration = dataHome / "openssl.cnf";
    ASSERT_EQ(mkfifo(configuration.c_str(), 0600), 0);
    const std::filesystem::path listing = dataHome / "inherited";
    const pid_t program = startProgram({FIRST_SET_UP_PROGRAM, configuration, LIST_OPEN_DESCRIPTORS_PROGRAM},
                                       {"OPENSSL_CONF=" + configuration.string()},
                                       {.standardOutput = listing, .standardError = {}});
    ASSERT_EQ(exitStatusWithin(program, 30s), 0);
    std::string inherited;
    std::ifstream file(listing);
    for (std::string line; std::getline(file, line);)
        inherited += "\n  " + line;
    EXPECT_EQ(inherited.find(configuration.string()), std::string::npos)
        << "the started program inherited the configuration being read:" << inherited;
}

TEST_F(ForkChildResourcesTests, AChildThatNeverCallsTheClientRunsNoThreadOfItAndMakesNoSocket)
{
    auto client = clientWithAConnection();
    const std::set<std::string> parentsSockets = socketsOfThisProcess();
    const ForkedChildResult child = runInForkedChild(
        [&](int report) {
            // Only what the fork itself gave the child: it has not called the client.
            int threads = 0;
            for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
                ++threads;
            int newSockets = 0;
            for (const std::string& socket : socketsOfThisProcess())
                newSockets += !parentsSockets.contains(socket);
            const int counts[2] = {threads, newSockets};
            (void)!write(report, counts, sizeof counts);
        },
        10s);
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "the child's status " << child.status;
    ASSERT_EQ(child.report.size(), sizeof(int[2]));
    int counts[2];
    std::memcpy(counts, child.report.data(), sizeof counts);
    EXPECT_EQ(counts[0], 1) << "the child runs " << counts[0] - 1 << " threads besides its own";
    EXPECT_EQ(counts[1], 0) << "the child made " << counts[1] << " sockets";
}

} // namespace

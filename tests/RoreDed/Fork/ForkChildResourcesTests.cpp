// What the client leaves to children forked from a program that uses it: a program a child executes inherits none of
// its descriptors, and a child that never calls the client runs none of its threads and makes none of its sockets.
#include "RoreDed/Fork/ForkTestEnvironment.h"
#include "Support/ForkedChild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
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

    // The "number target" lines of the descriptors that a program executed by a child of this process inherits.
    std::set<std::string> descriptorsAnExecutedProgramInherits()
    {
        const std::filesystem::path listing = dataHome / "descriptors";
        pid_t child = fork();
        if (child == 0) {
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
};

TEST_F(ForkChildResourcesTests, AProgramExecutedByAForkedChildInheritsNoDescriptorOfTheClient)
{
    const std::set<std::string> before = descriptorsAnExecutedProgramInherits();
    auto client = clientWithAConnection();
    const std::set<std::string> after = descriptorsAnExecutedProgramInherits();
    std::vector<std::string> inherited;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(inherited));
    // The test's own server, in this process, keeps the connections it accepted (its library makes them
    // inheritable): they are the server's, not the client's.
    std::erase_if(inherited, [&](const std::string& descriptor) {
        return descriptor.ends_with(" port " + std::to_string(server.port()));
    });
    std::string listed;
    for (const std::string& descriptor : inherited)
        listed += "\n  " + descriptor;
    EXPECT_TRUE(inherited.empty()) << "the executed program inherited " << inherited.size()
                                   << " descriptors of the client:" << listed;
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

#include "RoreDed/Queue/RoreDedEventsEndpoints.h"
#include "RoreDed/Queue/RoreDedQueue.h"

#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/ChildProgram.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

constexpr int recordCount = 10000;

// What the server accepted: each event's uuid with the number of times it arrived.
std::map<std::string, int> acceptedUUIDs(const HttpsTestServer& server, const std::set<size_t>& refusedRequests)
{
    std::map<std::string, int> accepted;
    std::vector<RecordedRequest> requests = server.requests();
    for (size_t index = 0; index < requests.size(); ++index) {
        if (refusedRequests.contains(index))
            continue;
        std::optional<RoreDedProperties> body = fromJSONData(requests[index].body);
        if (!body)
            continue;
        for (const RoreDedValue& event : *(*body)["batch"].getIf<RoreDedArray>())
            ++accepted[*event.getIf<RoreDedProperties>()->at("uuid").getIf<std::string>()];
    }
    return accepted;
}

struct ChildRun {
    std::set<std::string> offered; // about to be added
    std::set<std::string> stored;  // add returned true
};

struct Child {
    pid_t pid = 0;
    int output = -1; // the read end of its standard output
};

// Starts the writer child with these arguments, its standard output into a pipe.
Child startWriterChild(std::vector<std::string> arguments)
{
    int output[2];
    EXPECT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<char*> argv{const_cast<char*>(QUEUE_WRITER_CHILD)};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, QUEUE_WRITER_CHILD, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    child.output = output[0];
    return child;
}

// Runs the writer child against the server and kills it once it has stored `killAfter` records.
ChildRun runAndKill(const HttpsTestServer& server, int killAfter)
{
    Child child = startWriterChild({server.baseUrl(), server.authorityCertificate(), std::to_string(recordCount)});
    ChildRun run;
    FILE* lines = ::fdopen(child.output, "r");
    char line[128];
    while (std::fgets(line, sizeof line, lines)) {
        std::string text(line);
        std::string uuid = text.substr(2, 36);
        (text[0] == 'o' ? run.offered : run.stored).insert(uuid);
        if (static_cast<int>(run.stored.size()) == killAfter)
            ::kill(child.pid, SIGKILL);
    }
    std::fclose(lines);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return run;
}

void checkNothingLostAfterAKill(bool serverFailsEveryOtherRequest)
{
    std::random_device seed;
    std::mt19937 random(seed());
    int killAfter = std::uniform_int_distribution<int>(500, recordCount - 500)(random);
    SCOPED_TRACE("killed after " + std::to_string(killAfter) + " stored records");

    HttpsTestServer server;
    std::mutex refusedMutex;
    std::set<size_t> refused;
    std::atomic<size_t> seen{0};
    server.setHandler([&](const RecordedRequest&) {
        size_t index = seen++;
        if (serverFailsEveryOtherRequest && index % 2 == 0) {
            std::lock_guard lock(refusedMutex);
            refused.insert(index);
            return ScriptedAnswer{503, "{}"};
        }
        return ScriptedAnswer{};
    });
    ChildRun run = runAndKill(server, killAfter);
    ASSERT_GE(static_cast<int>(run.stored.size()), killAfter);

    // A new queue over the same folder delivers what the killed one left.
    auto config = configForServer(server);
    config->maxQueueSize = 1'000'000;
    auto clock = std::make_shared<roreded::ManualClock>(std::chrono::system_clock::now());
    RoreDedStorage storage(*config);
    auto queue = RoreDedQueue<RoreDedEventRecord>::make(config, storage,
                                                        QueueEndpoints::batch(std::make_shared<RoreDedApi>(config)),
                                                        nullptr, std::make_shared<ManualMainLoop>(clock), clock);
    queue->start(true, true);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (queue->depth() > 0 && std::chrono::steady_clock::now() < end) {
        clock->advance(std::chrono::seconds(31));
        queue->flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(queue->depth(), 0);
    // The last answer may still be on its way to the queue; the server has recorded it already.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::map<std::string, int> accepted;
    {
        std::lock_guard lock(refusedMutex);
        accepted = acceptedUUIDs(server, refused);
    }
    size_t missing = 0, unknown = 0, twice = 0;
    for (const std::string& uuid : run.stored)
        missing += accepted.contains(uuid) ? 0 : 1;
    for (const auto& [uuid, times] : accepted) {
        unknown += run.offered.contains(uuid) ? 0 : 1;
        EXPECT_LE(times, 2) << uuid;
        twice += times > 1 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u) << "records whose add had returned were lost";
    EXPECT_EQ(unknown, 0u) << "the server got records the child never made";
    EXPECT_LE(twice, 50u) << "only the batch in flight at the kill may arrive twice";
}

// The child's storage is the fixture's: it inherits the environment.
using QueueSurvivesKill = StorageEnvironment;

TEST_F(QueueSurvivesKill, EveryStoredRecordArrivesOnceAfterTheWriterIsKilled)
{
    checkNothingLostAfterAKill(false);
}

TEST_F(QueueSurvivesKill, EveryStoredRecordArrivesWhenTheServerFailsEveryOtherRequest)
{
    checkNothingLostAfterAKill(true);
}

struct Sender {
    Child child;
    std::set<std::string> stored;
    std::thread reader;
};

// A sender child on the fixture's storage: its own events are read from its output as it runs.
std::unique_ptr<Sender> startSender(const HttpsTestServer& server, int ownEvents)
{
    auto sender = std::make_unique<Sender>();
    sender->child = startWriterChild({"send", server.baseUrl(), server.authorityCertificate(), std::to_string(ownEvents)});
    sender->reader = std::thread([sender = sender.get()] {
        FILE* lines = ::fdopen(sender->child.output, "r");
        char line[128];
        while (std::fgets(line, sizeof line, lines))
            if (line[0] == 's')
                sender->stored.insert(std::string(line).substr(2, 36));
        std::fclose(lines);
    });
    return sender;
}

std::vector<std::string> batchUUIDs(const RecordedRequest& request)
{
    std::vector<std::string> uuids;
    if (std::optional<RoreDedProperties> body = fromJSONData(request.body))
        for (const RoreDedValue& event : *(*body)["batch"].getIf<RoreDedArray>())
            uuids.push_back(*event.getIf<RoreDedProperties>()->at("uuid").getIf<std::string>());
    return uuids;
}

class SharedFolderSenders : public StorageEnvironment {
protected:
    // A backlog on the folder the senders share, as an earlier run of the program left it.
    void storeBacklog(int count)
    {
        auto config = configForServer(server);
        config->maxQueueSize = 1'000'000;
        config->flushAt = 1'000'000;
        RoreDedStorage storage(*config);
        auto queue = RoreDedQueue<RoreDedEventRecord>::make(
            config, storage, QueueEndpoints::batch(std::make_shared<RoreDedApi>(config)), nullptr,
            std::make_shared<ManualMainLoop>(std::make_shared<roreded::ManualClock>()));
        for (int index = 0; index < count; ++index) {
            auto event = std::make_shared<RoreDedEvent>("Image Converted", "user-1", RoreDedProperties{{"index", index}},
                                                        std::chrono::system_clock::now(), RoreDedUUID::v7());
            ASSERT_TRUE(queue->add(event));
            expected.insert(event->uuid.toString());
        }
    }

    // Two processes send the backlog and events of their own from the one folder at the same time. With `killAt`,
    // the sender of that request is killed while its upload is in flight.
    void sendFromTwoProcesses(std::optional<size_t> killAt)
    {
        std::atomic<size_t> seen{0};
        std::atomic<pid_t> killed{0};
        server.setHandler([&](const RecordedRequest& request) {
            // Answers take a while, so that the two senders overlap.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (++seen == killAt) {
                killed = std::stoi(request.header("X-Sender").value_or("0"));
                if (killed > 0)
                    ::kill(killed, SIGKILL);
                std::lock_guard lock(killedBatchMutex);
                killedBatch = batchUUIDs(request);
                // The answer must not reach the killed sender before it is gone (a sender already collected is
                // gone too).
                if (killed > 0) {
                    siginfo_t gone{};
                    ::waitid(P_PID, killed, &gone, WEXITED | WNOWAIT);
                }
            }
            return ScriptedAnswer{};
        });
        std::vector<std::unique_ptr<Sender>> senders;
        senders.push_back(startSender(server, 100));
        senders.push_back(startSender(server, 100));
        for (std::unique_ptr<Sender>& sender : senders) {
            // A sender still running after the limit is killed and counts as a failure.
            const int status = waitStatusWithin(sender->child.pid, std::chrono::seconds(90)).value_or(-1);
            sender->reader.join();
            expected.insert(sender->stored.begin(), sender->stored.end());
            if (sender->child.pid == killed) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a sender ended with " << status;
            }
        }
        if (killAt) {
            EXPECT_GT(killed.load(), 0) << "no sender was killed";
        }
        server.setHandler({});
    }

    HttpsTestServer server;
    std::set<std::string> expected;
    std::mutex killedBatchMutex;
    std::vector<std::string> killedBatch; // the uuids of the request whose sender was killed
};

TEST_F(SharedFolderSenders, TwoProcessesOnOneFolderSendEveryEventOnce)
{
    storeBacklog(1500);
    sendFromTwoProcesses(std::nullopt);
    std::map<std::string, int> accepted = acceptedUUIDs(server, {});
    size_t twice = 0;
    for (const auto& [uuid, times] : accepted)
        twice += times > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0u) << "events sent by both processes";
    size_t missing = 0;
    for (const std::string& uuid : expected)
        missing += accepted.contains(uuid) ? 0 : 1;
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(accepted.size(), expected.size());
}

TEST_F(SharedFolderSenders, ASenderKilledMidUploadLeavesTheRestToTheOtherWithOnlyItsBatchSentTwice)
{
    storeBacklog(1500);
    sendFromTwoProcesses(5);
    std::map<std::string, int> accepted = acceptedUUIDs(server, {});
    std::lock_guard lock(killedBatchMutex);
    std::set<std::string> inFlight(killedBatch.begin(), killedBatch.end());
    EXPECT_FALSE(inFlight.empty());
    for (const auto& [uuid, times] : accepted) {
        if (times > 1) {
            EXPECT_TRUE(inFlight.contains(uuid)) << uuid << " arrived twice outside the batch in flight at the kill";
            EXPECT_EQ(times, 2) << uuid;
        }
    }
    size_t missing = 0;
    for (const std::string& uuid : expected)
        missing += accepted.contains(uuid) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "events lost";
    EXPECT_EQ(accepted.size(), expected.size());
}

struct Folders {
    std::multiset<std::string> buffered;
    std::multiset<std::string> queued;
};

std::multiset<std::string> recordsIn(const std::filesystem::path& folder)
{
    std::multiset<std::string> records;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        records.insert(std::string(std::istreambuf_iterator<char>(file), {}));
    }
    return records;
}

// Runs the child's buffer-and-migrate mode and kills it `delay` after it started moving.
Folders migrateAndKill(const std::filesystem::path& storage, int count, std::chrono::microseconds delay)
{
    std::filesystem::path buffer = storage / "buffer", queue = storage / "queue";
    Child child = startWriterChild({"migrate", buffer, queue, std::to_string(count)});
    char ready[8] = {};
    EXPECT_EQ(::read(child.output, ready, 6), 6);
    std::this_thread::sleep_for(delay);
    ::kill(child.pid, SIGKILL);
    ::close(child.output);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return {recordsIn(buffer), recordsIn(queue)};
}

// Buffered replay events moved into a record queue by a process killed during the move: each event is in exactly
// one of the two folders, whole, and the queue reopened on its folder holds what was moved.
TEST(BufferMigrationSurvivesKill, EveryBufferedEventIsInExactlyOneFolderAfterAKillDuringTheMove)
{
    constexpr int count = 3000;
    std::set<std::string> expected;
    for (int index = 0; index < count; ++index)
        expected.insert("record " + std::to_string(index));
    std::mt19937 random(std::random_device{}());
    bool killedMidMove = false;
    for (int attempt = 0; attempt < 8 && !killedMidMove; ++attempt) {
        TemporaryDirectory storage;
        auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000 << (attempt / 2))(random));
        SCOPED_TRACE("killed " + std::to_string(delay.count()) + " µs into the move");
        Folders folders = migrateAndKill(storage.path(), count, delay);
        std::multiset<std::string> all = folders.buffered;
        all.insert(folders.queued.begin(), folders.queued.end());
        ASSERT_EQ(all.size(), static_cast<size_t>(count)) << "no event lost or doubled";
        ASSERT_EQ(std::set<std::string>(all.begin(), all.end()), expected) << "every event whole";
        RoreDedFileBackedQueue reopened(storage / "queue", {}, std::nullopt);
        EXPECT_EQ(static_cast<size_t>(reopened.depth()), folders.queued.size());
        killedMidMove = !folders.buffered.empty() && !folders.queued.empty();
    }
    EXPECT_TRUE(killedMidMove) << "no kill landed while events were being moved";
}

} // namespace

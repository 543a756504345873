// The client from capture to the server: a real HTTPS server on loopback, real files, a scripted network.
#include "RoreDed/Queue/RecordFiles.h"
#include "RoreDed/Queue/RoreDedQueue.h"
#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Runtime/ThreadMainLoop.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Utils/JSONWriter.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedUUID.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/Awaited.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/ScriptedNetwork.h"
#include "Support/EnvironmentOverride.h"
#include "Support/ChildProgram.h"
#include "Support/ForkedChild.h"
#include "RoreDed/Support/ValueBuilders.h"
#include "Support/Http/Gunzip.h"
#include "Support/Http/RawSocketServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Gives each test its own HTTPS server and helpers that look at both ends of the delivery: the
// record files in the data home and the batches the server received. Most tests capture, flush,
// wait for one of the two ends and then compare them. Clients are locals of the test bodies, so
// they are gone before the server member is destroyed.
class RoreDedSDKDeliveryTests : public FacadeEnvironment {
protected:
    void TearDown() override
    {
        // The factory is static and outlives the test, while the one set below refers to locals of
        // its test by reference. Clearing it keeps the next test's client from calling it after
        // those locals are gone.
        RoreDedSDK::setReachabilityFactory({});
        FacadeEnvironment::TearDown();
    }

    std::shared_ptr<RoreDedConfig> serverConfig() { return quietConfig(configForServer(server)); }

    // The records waiting in the events queue's folder.
    size_t recordsOnDisk() const
    {
        // Walks the whole data home and picks files by the name of their parent folder, so the
        // queue is found whatever the project's folder is called. A data home that cannot be
        // opened gives an end iterator and a count of 0. The error code overloads matter because
        // the client's threads delete records during the walk.
        size_t count = 0;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(dataHome.path(), error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file() && it->path().parent_path().filename() == "roreded.queueFolder.uuid")
                ++count;
        return count;
    }

    // Waits for exactly this count, not for at least this many. It polls because the client
    // deletes a record on its own threads, some time after the server has sent its answer. Returns
    // false after 10 s.
    bool waitForRecordsOnDisk(size_t count) const
    {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (recordsOnDisk() != count) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The events of the batch requests received so far, in order.
    std::vector<RoreDedProperties> uploadedEvents() const
    {
        // Requests to other paths, such as the one for flags, are passed over, and so are bodies
        // that do not parse. The result is therefore flat: two batches of 50 and 10 events give 60
        // entries, with nothing to show where one batch ended. The recorded body is parsed
        // directly although it travels as gzip, so the server has unpacked it already.
        std::vector<RoreDedProperties> events;
        for (const RecordedRequest& request : server.requests()) {
            if (request.path != "/batch")
                continue;
            std::optional<RoreDedProperties> body = fromJSONData(request.body);
            if (!body)
                continue;
            if (const RoreDedArray* batch = (*body)["batch"].getIf<RoreDedArray>())
                for (const RoreDedValue& event : *batch)
                    if (const RoreDedProperties* object = event.getIf<RoreDedProperties>())
                        events.push_back(*object);
        }
        return events;
    }

    // How the events of these names arrived, when each was meant to arrive once.
    struct Delivery {
        std::string missing; // the names that never arrived, each after a space
        // Counts names, while extraCopies counts copies: a name that arrived three times adds 1
        // here and 2 there.
        size_t sentTwice = 0;
        size_t extraCopies = 0;
    };
    // Matches events by name alone, so a test has to give each of its events a different name.
    // Events with other names, such as those the client sends by itself, do not affect the result.
    Delivery deliveryOf(const std::vector<std::string>& names) const
    {
        std::map<std::string, size_t> copies;
        for (const RoreDedProperties& event : uploadedEvents())
            ++copies[text(event, "event")];
        Delivery delivery;
        for (const std::string& name : names) {
            // The lookup adds a zero entry for a name that never arrived, which is how it ends up
            // in missing.
            const size_t count = copies[name];
            if (count == 0)
                delivery.missing += " " + name;
            delivery.sentTwice += count > 1;
            delivery.extraCopies += count > 1 ? count - 1 : 0;
        }
        return delivery;
    }

    // Sets up a client on the folder and flushes until it has sent every record left there; false when some were
    // still there after 30 s.
    bool sendWhatIsLeft(std::shared_ptr<RoreDedConfig> config) const
    {
        // No other client should be working on the folder now, so callers close theirs first.
        auto last = RoreDedSDK::with(std::move(config));
        auto end = std::chrono::steady_clock::now() + 30s;
        while (recordsOnDisk() > 0 && std::chrono::steady_clock::now() < end) {
            // One flush is not enough: it sends at most a batch and may find an earlier one still
            // unanswered. The loop asks again every 10 ms until the folder is empty or the time is
            // up.
            last->flush();
            std::this_thread::sleep_for(10ms);
        }
        last->close();
        // Counted afresh after the close, so an answer that came in during the close still counts
        // as a success.
        return recordsOnDisk() == 0;
    }

    // Gives an empty string for a key that is absent or holds something other than a string. A
    // comparison with the expected text then fails with a readable message instead of
    // dereferencing null.
    static std::string text(const RoreDedProperties& object, const std::string& key)
    {
        auto entry = object.find(key);
        const std::string* value = entry == object.end() ? nullptr : entry->second.getIf<std::string>();
        return value ? *value : "";
    }

    // The uuids of the events in a batch request as a raw server reads it: head, blank line, gzipped body.
    static std::vector<std::string> batchEventIds(const std::string& request)
    {
        std::vector<std::string> ids;
        // The first blank line ends the head, and the body starts 4 bytes further on, after the
        // two line ends. A request without one was cut off and gives no ids.
        size_t headEnd = request.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            return ids;
        // A body that does not unpack or does not parse also gives an empty list, so the events of
        // a damaged batch are never counted as delivered.
        std::optional<RoreDedProperties> batch = fromJSONData(gunzipped(request.substr(headEnd + 4)).value_or(""));
        if (const RoreDedArray* events = batch ? (*batch)["batch"].getIf<RoreDedArray>() : nullptr)
            for (const RoreDedValue& event : *events)
                if (const RoreDedProperties* object = event.getIf<RoreDedProperties>())
                    ids.push_back(text(*object, "uuid"));
        return ids;
    }

    // New for every test, as the fixture is, so request counts start at zero.
    HttpsTestServer server;
};

TEST_F(RoreDedSDKDeliveryTests, CapturedEventIsUploadedAsGzipBatchWithItsPropertiesAndDeletedAfterTheAnswer)
{
    auto client = RoreDedSDK::with(serverConfig());
    ASSERT_TRUE(client->isEnabled());
    client->capture("Converted", RoreDedProperties{{"format", "png"}, {"files", 3}});
    // Checked without waiting: capture has written the record by the time it returns. Several
    // tests below rely on this.
    EXPECT_EQ(recordsOnDisk(), 1u);
    client->flush();

    ASSERT_TRUE(server.waitForRequests(1));
    RecordedRequest request = server.requests().front();
    EXPECT_EQ(request.path, "/batch");
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    std::optional<RoreDedProperties> body = fromJSONData(request.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(text(*body, "api_key"), "phc_test_token");

    std::vector<RoreDedProperties> events = uploadedEvents();
    ASSERT_EQ(events.size(), 1u);
    RoreDedProperties& event = events.front();
    EXPECT_EQ(text(event, "event"), "Converted");
    EXPECT_EQ(text(event, "distinct_id"), client->getDistinctId());
    RoreDedProperties properties = *event["properties"].getIf<RoreDedProperties>();
    EXPECT_EQ(properties["format"], RoreDedValue("png"));
    EXPECT_EQ(properties["files"], RoreDedValue(3));
    EXPECT_EQ(properties["$lib"], RoreDedValue(roreDedSdkName()));
    EXPECT_EQ(properties["$lib_version"], RoreDedValue(roreDedVersion()));
    EXPECT_EQ(properties["$session_id"], RoreDedValue(*client->getSessionId()));
    EXPECT_EQ(properties["$is_identified"], RoreDedValue(false));
    // Nobody has been identified, so the event is marked anonymous and asks for no person profile.
    EXPECT_EQ(properties["$process_person_profile"], RoreDedValue(false));
    EXPECT_EQ(properties["$recording_status"], RoreDedValue("disabled"));
    EXPECT_EQ(properties["$app_namespace"], RoreDedValue("org.example.app"));
    EXPECT_EQ(properties["$app_version"], RoreDedValue("1.4.2"));
    // The size is taken before the event itself is stored, which is why it is 0 although one
    // record lies on disk right after the capture.
    EXPECT_EQ(properties["$sdk_debug_pending_queue_size"], RoreDedValue(0));

    // The request reaches the server before the client has read the answer, and only the answer
    // lets the record go. The deletion therefore has to be waited for.
    EXPECT_TRUE(waitForRecordsOnDisk(0));
}

TEST_F(RoreDedSDKDeliveryTests, ABatchRefusedWith413AndACutAnswerIsHalvedUntilEveryEventGoesOutOnce)
{
    // As a proxy in front of the service refuses a body over its limit: a 413 whose promised answer is cut off as it
    // closes the connection.
    constexpr size_t bodyLimit = 3000;
    std::mutex mutex;
    std::vector<std::string> delivered;
    size_t refused = 0;
    // Declared after the mutex, the list and the counter its behaviour refers to, so it is
    // destroyed before them. The client comes later still and goes first.
    RawSocketServer raw;
    raw.setStandingBehaviour([&](RawConnection& connection) {
        std::string request = connection.readRequest();
        size_t headEnd = request.find("\r\n\r\n");
        if (headEnd == std::string::npos)
            return;
        std::lock_guard lock(mutex);
        // Only the body counts towards the limit, as it is sent, that is compressed.
        if (request.size() - (headEnd + 4) > bodyLimit) {
            ++refused;
            // The head promises 100 bytes and only 8 follow. The client must act on the status 413
            // even though reading the body fails, and must not take this for a lost connection to
            // be retried at the same size.
            connection.send(RawSocketServer::answerHead(413, 100) + "{\"error\"");
            return;
        }
        std::vector<std::string> ids = batchEventIds(request);
        delivered.insert(delivered.end(), ids.begin(), ids.end());
        connection.send(RawSocketServer::answerHead(200, 2) + "{}");
    });
    auto client = RoreDedSDK::with(quietConfig(configForServer(raw.baseUrl(), raw.authorityCertificate())));
    CapturedEvents captured(*client);
    // The noise keeps gzip from shrinking the batch below the limit. Ten UUIDs hold 320 hex
    // digits, about 160 bytes of random data per event, so 60 events come to some 9000 bytes even
    // when well packed, three times the limit of 3000.
    for (int index = 0; index < 60; ++index) {
        std::string noise;
        for (int part = 0; part < 10; ++part)
            noise += RoreDedUUID::random().toString();
        client->capture("Image Converted", RoreDedProperties{{"noise", noise}, {"index", index}});
    }
    auto end = std::chrono::steady_clock::now() + 15s;
    // The loop flushes until nothing is left, because a refused batch goes out in several smaller
    // ones.
    while (recordsOnDisk() > 0 && std::chrono::steady_clock::now() < end) {
        client->flush();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(recordsOnDisk(), 0u);
    std::vector<std::string> sent;
    for (const auto& event : captured.events())
        sent.push_back(event->uuid.toString());
    // The server's threads may still be running, so the lists are read under the same lock they
    // are written under.
    std::lock_guard lock(mutex);
    // Comparing the vectors checks three things at once: nothing is lost, nothing is sent twice,
    // and halving keeps the order of capture.
    EXPECT_EQ(delivered, sent);
    // Without a refusal the test would pass and say nothing about halving.
    EXPECT_GT(refused, 0u);
}

TEST_F(RoreDedSDKDeliveryTests, WithoutNetworkEventsStayOnDiskAndGoOutWhenItComesBack)
{
    // Starts without a connection and must outlive the client, because the monitor made from it
    // reports its changes.
    ScriptedNetwork network(ScriptedNetwork::none);
    auto loop = std::make_shared<ThreadMainLoop>();
    // The main loop that the client offers is ignored: the monitor runs on the test's own loop,
    // which the lambda keeps hold of.
    RoreDedSDK::setReachabilityFactory([&](std::shared_ptr<roreded::MainLoop>) {
        return network.makeMonitor(loop, NotificationCenter::defaultCenter());
    });
    // Made before the client, so it outlives the client's threads that write to it.
    LogCapture log;
    auto config = serverConfig();
    // Has to be set before the client is made, or the scripted network would have no say in
    // whether the queue sends.
    config->disableReachabilityForTesting = false;
    config->debug = true;
    auto client = RoreDedSDK::with(config);
    client->capture("Offline one");
    client->capture("Offline two");
    client->flush();
    EXPECT_TRUE(log.waitFor("[RoreDed] The queue is paused due to the reachability check"));
    // Means something only after the wait for the log line above, which shows that the queue has
    // already decided not to send.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(recordsOnDisk(), 2u);

    // No flush follows. The change of network alone has to start the queue again, and both events
    // then go out in one batch in the order they were captured.
    network.change(ScriptedNetwork::wifi);
    ASSERT_TRUE(server.waitForRequests(1));
    std::vector<RoreDedProperties> events = uploadedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(text(events[0], "event"), "Offline one");
    EXPECT_EQ(text(events[1], "event"), "Offline two");
    EXPECT_TRUE(waitForRecordsOnDisk(0));
}

TEST_F(RoreDedSDKDeliveryTests, EventsLeftByAClosedClientGoOutWithTheNextOne)
{
    auto first = RoreDedSDK::with(serverConfig());
    first->capture("Before restart");
    // Nothing was flushed, so the close has to leave the record on disk rather than send or delete
    // it.
    first->close();
    EXPECT_EQ(recordsOnDisk(), 1u);

    auto second = RoreDedSDK::with(serverConfig());
    second->flush();
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_EQ(uploadedEvents().size(), 1u);
    EXPECT_EQ(text(uploadedEvents()[0], "event"), "Before restart");
}

// Desktops where each user has a group of their own set a umask of 002: older builds and other programs then left
// the client's folders open to the group. They are the user's all the same, so they are closed and used.
enum class UmaskTree { freshHome, existingOpenFolders, upgradeFromOpenTree };

// Runs its test under a umask of 002, once for each state in which the client may find its
// folders. The umask belongs to the process, so child programs and later tests would inherit it if
// TearDown did not put it back.
class UnderUmask002 : public RoreDedSDKDeliveryTests, public ::testing::WithParamInterface<UmaskTree> {
protected:
    void SetUp() override
    {
        // The base class sets up first, so what it creates is not touched by the changed umask.
        RoreDedSDKDeliveryTests::SetUp();
        m_previousUmask = ::umask(002);
    }
    void TearDown() override
    {
        ::umask(m_previousUmask);
        RoreDedSDKDeliveryTests::TearDown();
    }

    // As a build that made its folders with the umask left them: every folder 0775, every file 0664.
    static void openToTheGroup(const std::filesystem::path& root)
    {
        std::filesystem::permissions(root, std::filesystem::perms(0775));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            std::filesystem::permissions(entry.path(), std::filesystem::perms(entry.is_directory() ? 0775 : 0664));
    }

    // Lists folders below the root on which the group or others hold any permission at all: 0775
    // and 0710 are both listed, 0700 is not. The root itself is not looked at.
    static std::vector<std::filesystem::path> foldersOpenToOthers(const std::filesystem::path& root)
    {
        std::vector<std::filesystem::path> open;
        constexpr auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_directory() && (entry.status().permissions() & others) != std::filesystem::perms::none)
                open.push_back(entry.path());
        return open;
    }

private:
    mode_t m_previousUmask = 0;
};

TEST_P(UnderUmask002, EveryLaunchKeepsTheDistinctIdAndEveryEventIsDelivered)
{
    // Optional because only the fresh home case changes the environment. They are declared before
    // the clients, so the variables are restored only after the clients are gone.
    std::optional<EnvironmentOverride> home, dataHomeVariable;
    std::filesystem::path storageRoot = applicationRoot();
    std::set<std::string> expected = {"First launch", "Second launch"};
    std::optional<std::string> earlierDistinctId;
    switch (GetParam()) {
    case UmaskTree::freshHome:
        // No data home yet: the client makes it, and every folder below it, the user's alone.
        home.emplace("HOME", (dataHome / "home").c_str());
        dataHomeVariable.emplace("XDG_DATA_HOME", nullptr);
        // Without XDG_DATA_HOME the data home is .local/share below HOME. The check at the end
        // starts at .local, so it covers every folder the client had to create beneath it.
        storageRoot = dataHome / "home" / ".local";
        break;
    case UmaskTree::existingOpenFolders:
        // The folders exist before the first launch but hold no files, so the client has to
        // tighten what it finds and not only what it makes.
        for (const char* queue : {"roreded.queueFolder.uuid", "roreded.logsFolder", "roreded.replayFolder.uuid"})
            std::filesystem::create_directories(applicationRoot() / "phc_test_token" / queue);
        openToTheGroup(dataHome.path());
        break;
    case UmaskTree::upgradeFromOpenTree: {
        // Plays the older build: it stores an identity and leaves one unsent event behind. The
        // permissions are opened only after it has closed, so that they cover every file it wrote.
        auto older = RoreDedSDK::with(serverConfig());
        earlierDistinctId = older->getDistinctId();
        older->capture("Left by an older build");
        older->close();
        openToTheGroup(dataHome.path());
        expected.insert("Left by an older build");
        break;
    }
    }

    auto first = RoreDedSDK::with(serverConfig());
    const std::string distinctId = first->getDistinctId();
    if (earlierDistinctId) {
        EXPECT_EQ(distinctId, *earlierDistinctId);
    }
    first->capture("First launch");
    first->close();

    auto second = RoreDedSDK::with(serverConfig());
    // A client that refused to read the open folders would make up a new id here, and the user
    // would be counted as somebody else.
    EXPECT_EQ(second->getDistinctId(), distinctId);
    second->capture("Second launch");
    second->flush();
    // The second client alone flushes, so its batch also carries what the earlier launches left on
    // disk.
    ASSERT_TRUE(server.waitForRequests(1));
    std::set<std::string> delivered;
    for (const RoreDedProperties& event : uploadedEvents()) {
        delivered.insert(text(event, "event"));
        EXPECT_EQ(text(event, "distinct_id"), distinctId);
    }
    // Equality of the sets rules out unexpected events as well as lost ones. A set would not
    // notice a repeated event, which other tests look at.
    EXPECT_EQ(delivered, expected);
    EXPECT_TRUE(waitForRecordsOnDisk(0));
    // Compared with an empty list rather than tested for emptiness, so a failure prints the
    // folders that are still open.
    EXPECT_EQ(foldersOpenToOthers(storageRoot), std::vector<std::filesystem::path>{});
}

INSTANTIATE_TEST_SUITE_P(Trees, UnderUmask002,
                         ::testing::Values(UmaskTree::freshHome, UmaskTree::existingOpenFolders,
                                           UmaskTree::upgradeFromOpenTree),
                         [](const ::testing::TestParamInfo<UmaskTree>& info) {
                             // Names the cases, since a failing test would otherwise show only an
                             // index. GoogleTest accepts only letters, digits and underscores
                             // here, and each name must be different.
                             switch (info.param) {
                             case UmaskTree::freshHome:
                                 return "FreshHome";
                             case UmaskTree::existingOpenFolders:
                                 return "ExistingOpenFolders";
                             case UmaskTree::upgradeFromOpenTree:
                                 return "UpgradeFromOpenTree";
                             }
                             return "";
                         });

// A sparse file claims any size at no cost, on disk or in time, to whoever plants it.
void plantSparseFile(const std::filesystem::path& file, off_t size)
{
    std::filesystem::create_directories(file.parent_path());
    // Mode 0600 makes the file look like one of the client's own, so it is its size that has to
    // stop the client and not its permissions.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0) << file;
    // Extending a file this way sets its length without writing blocks. Reading it would return
    // zeros for the full length.
    EXPECT_EQ(::ftruncate(descriptor, size), 0) << file;
    ::close(descriptor);
}

TEST_F(RoreDedSDKDeliveryTests, HugeFilesPlantedWhereTheClientKeepsItsFilesAreRefusedUnreadAndEveryEventStillGoesOut)
{
    // The cast comes before the shift because 16 shifted by 30 bits, 17179869184, does not fit in
    // an int.
    constexpr off_t sixteenGigabytes = off_t(16) << 30;
    const std::filesystem::path project = applicationRoot() / "phc_test_token";
    for (const std::filesystem::path& file :
         {applicationRoot() / "roreded.userDefaults", project / "roreded.distinctId", project / "roreded.anonymousId",
          project / "roreded.registerProperties", project / "roreded.queue.plist",
          project / "roreded.queueFolder.uuid" / "01000000-0000-7000-8000-000000000000"})
        plantSparseFile(file, sixteenGigabytes);
    auto config = serverConfig();
    // Brings in an event that the client captures by itself, so the test also sees that one get
    // past the unreadable files.
    config->captureApplicationLifecycleEvents = true;
    config->debug = true;

    // The diagnostics of files refused for their size, one a line, and whether every record left the disk.
    auto launch = [&](std::string& refused) {
        LogCapture log;
        auto client = RoreDedSDK::with(config);
        client->capture("After the planted files");
        client->flush();
        // The planted file in the queue folder is counted as a record too. Reaching 0 therefore
        // means that it was removed as well and does not block the queue for good.
        const bool sent = waitForRecordsOnDisk(0);
        // Keeps only the lines about size, because in the forked run they have to travel back to
        // the parent as plain text.
        for (const std::string& line : log.lines())
            if (line.find("larger than") != std::string::npos || line.find("too large") != std::string::npos)
                refused += line + "\n";
        client->close();
        return sent;
    };
    std::string refusals;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators may be left locked in a child forked from a process with threads: here the client
    // runs in the test's own process.
    EXPECT_TRUE(launch(refusals)) << "the events did not all leave the disk";
#else
    // In a child whose memory is bounded, with a watchdog: a client that read such a file would run out of memory
    // or time there, not take the machine with it.
    ForkedChildResult child = runInForkedChild([&](int report) {
        ::alarm(60);
        // The limit of 4 GiB lies well below the 16 GiB of each file, so trying to hold one in
        // memory fails inside the child. A client that reads in small pieces would meet the alarm
        // instead.
        const rlimit fourGigabytes{rlim_t(4) << 30, rlim_t(4) << 30};
        ::setrlimit(RLIMIT_AS, &fourGigabytes);
        std::string lines;
        const bool sent = launch(lines);
        const bool reported = ::write(report, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        // Leaves at once, without destructors or exit handlers, since the server and the test
        // framework belong to the parent. Status 3 stands for either failure, unsent events or an
        // incomplete report.
        _exit(sent && reported ? 0 : 3);
    });
    // The alarm ends the child by a signal, so a hang fails here and the message names the signal.
    ASSERT_TRUE(WIFEXITED(child.status)) << "the child ended by signal " << WTERMSIG(child.status);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << "the events did not all leave the disk";
    refusals = child.report;
#endif

    // The server runs in the parent, so the events that the child sent are found here in both
    // variants.
    std::set<std::string> delivered;
    for (const RoreDedProperties& event : uploadedEvents())
        delivered.insert(text(event, "event"));
    EXPECT_TRUE(delivered.contains("After the planted files"));
    EXPECT_TRUE(delivered.contains("Application Installed"));
    // The limit is 8 MiB, 8 times 1024 times 1024 bytes.
    const std::string tooLarge = "it is larger than the 8388608 bytes the client stores in one file";
    // Every line is looked for together with its line end, so a message that goes on with further
    // text does not match.
    for (const std::string& expected :
         {"[RoreDed] Error reading data from key distinctId: " + tooLarge,
          "[RoreDed] Error reading data from key registerProperties: " + tooLarge,
          "[RoreDed] Could not read the application's defaults: " + tooLarge,
          "[RoreDed] File " + fileURLText(project / "roreded.queueFolder.uuid" / "01000000-0000-7000-8000-000000000000")
              + " is corrupted File too large",
          std::string("[RoreDed] Failed to migrate queue File too large")})
        EXPECT_NE(refusals.find(expected + "\n"), std::string::npos) << expected << "\nin:\n" << refusals;
}

TEST_F(RoreDedSDKDeliveryTests, ADeepValueNeverCostsTheBatchItTravelsIn)
{
    // An event that an earlier version stored: it fits its file but, two levels further down, not the body.
    auto config = serverConfig();
    // The config is shared by the storage object below and by the client, so both work in the same
    // project folder.
    config->debug = true;
    {
        RoreDedStorage storage(*config);
        // The event is written straight into the queue folder, past the checks that capture makes.
        // On its own it has two levels around the value, the event and its properties, so 126
        // nested arrays end at level 128 and can still be written.
        RoreDedEvent stored("Stored deep", "someone", RoreDedProperties{{"deep", nestedArrays(126)}}, std::chrono::system_clock::now(),
                            RoreDedUUID::v7());
        std::optional<std::string> json = writeJSON(RoreDedValue(stored.toJSON()));
        ASSERT_TRUE(json);
        std::filesystem::path folder = storage.appFolderUrl() / "roreded.queueFolder.uuid";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / RoreDedUUID::v7().toString()) << *json;
    }
    LogCapture log;
    auto client = RoreDedSDK::with(config);
    struct Case {
        int depth;
        bool sent; // whether the deep value goes out with its event
    };
    // In the body four levels surround the value: the body, the batch array, the event and its
    // properties. With 124 arrays the deepest is at level 128 and goes out, with 125 it would be
    // at 129 and is dropped. The cases stand on both sides of that edge.
    const Case cases[] = {{60, true}, {124, true}, {125, false}, {126, false}, {127, false}};
    for (const Case& each : cases)
        client->capture("Deep " + std::to_string(each.depth), RoreDedProperties{{"deep", nestedArrays(each.depth)}});
    client->capture("Plain");
    // Seven records: the stored one, the five cases and the plain one. A value that is too deep
    // costs the event that property, not its place in the queue.
    EXPECT_EQ(recordsOnDisk(), 7u);
    client->flush();
    // The assertions below read what arrived with this one request, so all seven events have to
    // travel in the same batch.
    ASSERT_TRUE(server.waitForRequests(1));

    std::map<std::string, RoreDedProperties> sent;
    for (const RoreDedProperties& event : uploadedEvents())
        sent[text(event, "event")] = *event.at("properties").getIf<RoreDedProperties>();
    ASSERT_EQ(sent.size(), 7u) << "the batch lost events";
    for (const Case& each : cases) {
        const RoreDedProperties& properties = sent["Deep " + std::to_string(each.depth)];
        auto deep = properties.find("deep");
        EXPECT_EQ(deep != properties.end(), each.sent) << each.depth;
        // The second condition guards the dereference, because the expectation above reports a
        // missing value but does not end the test.
        if (each.sent && deep != properties.end()) {
            EXPECT_EQ(deep->second, nestedArrays(each.depth)) << each.depth;
        }
    }
    // This value passed no check at capture, so it has to be dropped while the batch is put
    // together. Otherwise one old record would make the whole body impossible to write, at every
    // attempt.
    EXPECT_FALSE(sent["Stored deep"].contains("deep"));
    EXPECT_TRUE(sent.contains("Plain"));
    EXPECT_TRUE(log.contains("[RoreDed] property: deep isn't serializable, dropping the item"));
    EXPECT_TRUE(waitForRecordsOnDisk(0));
}

TEST_F(RoreDedSDKDeliveryTests, OptOutStopsCaptureAndSurvivesARestart)
{
    auto first = RoreDedSDK::with(serverConfig());
    first->optOut();
    LogCapture log;
    first->capture("While opted out");
    EXPECT_TRUE(log.contains("[RoreDed] RoreDed is in OptOut state."));
    // Needs no waiting, because a capture that is accepted has written its record before it
    // returns.
    EXPECT_EQ(recordsOnDisk(), 0u);
    first->close();

    // The new config does not ask for opting out, so the state can only come from what the first
    // client stored.
    auto second = RoreDedSDK::with(serverConfig());
    EXPECT_TRUE(second->isOptOut());
    // An opted-out client installs no integrations, so nothing captures on its behalf either.
    EXPECT_TRUE(second->installedIntegrations().empty());
    second->capture("Still opted out");
    EXPECT_EQ(recordsOnDisk(), 0u);

    second->optIn();
    EXPECT_FALSE(second->isOptOut());
    second->capture("After opt-in");
    second->flush();
    ASSERT_TRUE(server.waitForRequests(1));
    // Exactly one event shows that the two refused captures were discarded and not held back until
    // the opt-in.
    ASSERT_EQ(uploadedEvents().size(), 1u);
    EXPECT_EQ(text(uploadedEvents()[0], "event"), "After opt-in");
}

TEST_F(RoreDedSDKDeliveryTests, SetUpRefusalsAndTheNotSetUpConvention)
{
    LogCapture log;
    // Makes a fresh config at each call, so no two set-ups share an object.
    auto debugConfig = [&] {
        auto config = serverConfig();
        config->debug = true;
        return config;
    };
    auto client = RoreDedSDK::with(debugConfig());
    // A second set-up is refused with a message, and the client goes on with the first one.
    client->setup(debugConfig());
    EXPECT_TRUE(log.contains("[RoreDed] Setup called despite already being setup!"));
    EXPECT_TRUE(client->isEnabled());

    // A second client for the same key is warned about but still works, unlike the repeated set-up
    // above.
    auto twin = RoreDedSDK::with(debugConfig());
    EXPECT_TRUE(log.contains("[RoreDed] Project token: phc_test_token already has a RoreDed instance."));
    EXPECT_TRUE(twin->isEnabled());

    // The key consists of two spaces, which trimming reduces to nothing.
    auto emptyKey = quietConfig(std::make_shared<RoreDedConfig>("  "));
    emptyKey->debug = true;
    auto empty = RoreDedSDK::with(emptyKey);
    EXPECT_TRUE(log.contains("[RoreDed] RoreDed SDK will be disabled because projectToken or apiKey is empty."));
    // Cleared so that the count below covers exactly the calls that follow.
    log.clear();
    EXPECT_FALSE(empty->isEnabled());
    EXPECT_TRUE(empty->isOptOut());
    EXPECT_EQ(empty->getDistinctId(), "");
    empty->capture("Ignored");
    empty->flush();
    // Five calls, five messages: isEnabled, isOptOut, getDistinctId, capture and flush each report
    // it once. The reading calls still return a neutral answer: disabled, opted out and an empty
    // id.
    EXPECT_EQ(log.count(notSetUp), 5u);

    twin->close();
    EXPECT_FALSE(twin->isEnabled());
    EXPECT_EQ(recordsOnDisk(), 0u);

    // Closing either of two clients of one key removes the key: a third set-up is no duplicate.
    log.clear();
    auto third = RoreDedSDK::with(debugConfig());
    EXPECT_TRUE(third->isEnabled());
    EXPECT_FALSE(log.contains("[RoreDed] Project token: phc_test_token already has a RoreDed instance."));
    third->close();
    client->close();
}

// Four threads keep calling the client while it is closed and set up again beneath them. The calls
// meet it in every state, including halfway through a change, and none may crash or hang.
TEST_F(RoreDedSDKDeliveryTests, CloseDuringACaptureStormOnOtherThreads)
{
    auto client = RoreDedSDK::with(serverConfig());
    std::atomic<bool> running{true};
    std::vector<std::thread> capturers;
    for (int thread = 0; thread < 4; ++thread)
        capturers.emplace_back([&, thread] {
            RoreDedProperties properties{{"thread", thread}};
            while (running.load()) {
                client->capture("Storm", properties);
                client->identify("user-" + std::to_string(thread));
                client->registerProperties({{"thread", thread}});
                client->flush();
            }
        });
    // No ASSERT may be placed between starting and joining the threads: it would return from the
    // test, destroy joinable threads and so end the whole process.
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(20ms);
        client->close();
        std::this_thread::sleep_for(5ms);
        client->setup(serverConfig());
    }
    running = false;
    for (std::thread& thread : capturers)
        thread.join();
    // Holds because each round ends with a set-up and the last one has nothing after it.
    EXPECT_TRUE(client->isEnabled());
    // How many events get through depends on timing, so the test asks only that some were either
    // sent or kept.
    EXPECT_GT(recordsOnDisk() + uploadedEvents().size(), 0u);
}

TEST_F(RoreDedSDKDeliveryTests, SetUpAndCloseCyclesAgainstFlagReloadsOnOtherThreads)
{
    auto client = RoreDedSDK::with(serverConfig());
    std::atomic<bool> running{true};
    // Flag reloads, from the facade and from a group change, read the identity store that close() lets go of.
    std::vector<std::thread> reloaders;
    for (int thread = 0; thread < 2; ++thread)
        reloaders.emplace_back([&, thread] {
            for (int round = 0; running.load(); ++round) {
                if (thread == 0)
                    client->reloadFeatureFlags();
                else
                    client->group("company", round % 2 ? "c1" : "c2");
            }
        });
    // There is no pause between the cycles, so that a close meets the reloads at as many different
    // points as possible.
    for (int cycle = 0; cycle < 40; ++cycle) {
        client->close();
        client->setup(serverConfig());
    }
    running = false;
    for (std::thread& thread : reloaders)
        thread.join();
    EXPECT_TRUE(client->isEnabled());
    client->close();
}

TEST_F(RoreDedSDKDeliveryTests, ClosingWhileBatchesAreInFlightSendsEveryEventExactlyOnce)
{
    // Rounds of events flushed and closed on at once: many a batch is answered after its client closed, and the
    // client set up next on the same folder sends what is left. The queue has room for every event, so that only
    // sending decides what arrives.
    constexpr int rounds = 60;
    constexpr int eventsPerRound = 50;
    // The default of 1000 would not hold the 3000 events of 60 rounds if sending fell behind.
    // Every set-up needs the larger limit, so each takes its config from here.
    const auto config = [&] {
        std::shared_ptr<RoreDedConfig> roomy = serverConfig();
        roomy->maxQueueSize = rounds * eventsPerRound;
        return roomy;
    };
    // A fixed seed gives the same series of pauses in each run, although the threads may still
    // interleave differently.
    std::minstd_rand random(58);
    auto client = RoreDedSDK::with(config());
    for (int round = 0; round < rounds; ++round) {
        // Numbers run on across the rounds, so index 7 of round 2 is Event 107 and no name occurs
        // twice.
        for (int index = 0; index < eventsPerRound; ++index)
            client->capture("Event " + std::to_string(round * eventsPerRound + index));
        client->flush();
        // Waits 0 to 30 ms, so that the close falls before the batch is sent, while it is under
        // way or after its answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 31));
        client->close();
        client->setup(config());
        ASSERT_TRUE(client->isEnabled());
    }
    client->close();

    // Has to come before the count, because records still on disk would look like lost events.
    ASSERT_TRUE(sendWhatIsLeft(config()));
    std::vector<std::string> names;
    for (int index = 0; index < rounds * eventsPerRound; ++index)
        names.push_back("Event " + std::to_string(index));
    const Delivery delivery = deliveryOf(names);
    EXPECT_EQ(delivery.missing, "") << "events lost";
    EXPECT_EQ(delivery.sentTwice, 0u) << delivery.extraCopies << " extra copies";
}

TEST_F(RoreDedSDKDeliveryTests, ProgramsThatCloseTheClientAndExitSendEachEventOnce)
{
    // Short runs of a program that captures, flushes, closes its client and exits soon after, while the server
    // takes a while to answer each batch: a run that left a batch the server took on disk would have the next run
    // send it again.
    constexpr int runs = 24;
    constexpr int eventsPerRun = 30;
    // The handler may run on several server threads at once, and the generator cannot be shared
    // without a lock. The lock is released before the sleep, so a slow answer does not hold up the
    // others.
    std::mutex randomLock;
    std::minstd_rand random(66);
    server.setHandler([&](const RecordedRequest&) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(randomLock);
            // Answers take 0 to 60 ms, longer than the longest wait before an exit, so some runs
            // end with their answer still to come.
            delay = std::chrono::milliseconds(random() % 61);
        }
        std::this_thread::sleep_for(delay);
        return ScriptedAnswer{};
    });
    std::vector<std::string> names;
    for (int run = 0; run < runs; ++run) {
        const std::string name = "Run " + std::to_string(run);
        // The delay is in microseconds and repeats every six runs: run 8 gets 2 times 10000, or 20
        // ms. Over 24 runs each delay is used four times.
        long exitAfter = (run % 6) * 10000L; // 0 to 50 ms after the close
        // All runs and the test itself use the same data home, so whatever one run leaves behind
        // is found by the next.
        pid_t child = startProgram({CLOSE_THEN_EXIT_CHILD, server.baseUrl(), server.authorityCertificate(), name,
                                    std::to_string(eventsPerRun), std::to_string(exitAfter)},
                                   {"XDG_DATA_HOME=" + dataHome.path().string()});
        ASSERT_GT(child, 0);
        // An empty result means that the program had not ended after 30 s, which the message below
        // reports as hung.
        const std::optional<int> status = exitStatusWithin(child, 30s);
        ASSERT_EQ(status, 0) << "run " << run << " "
                             << (status ? "ended with status " + std::to_string(*status) : std::string("hung"));
        // These names have to match those the program gives its events: the name of the run, a
        // space and the index, as in "Run 3 12".
        for (int index = 0; index < eventsPerRun; ++index)
            names.push_back(name + " " + std::to_string(index));
    }

    ASSERT_TRUE(sendWhatIsLeft(serverConfig()));
    const Delivery delivery = deliveryOf(names);
    EXPECT_EQ(delivery.missing, "") << "events lost";
    EXPECT_EQ(delivery.sentTwice, 0u) << delivery.extraCopies << " extra copies of " << runs * eventsPerRun
                                      << " events";
}

// What the server does with a batch it holds until its client has closed.
enum class HeldBatchAnswer { accepted, retriableFailure, none };

class ABatchHeldUntilItsClientClosed : public RoreDedSDKDeliveryTests,
                                       public ::testing::WithParamInterface<HeldBatchAnswer> {};

// Holds the first batch at the server while its client closes and a new one starts on the same
// folder, then answers it in one of three ways. Two flags under one mutex fix the order: held
// tells the test that the batch has arrived, and mayAnswer lets the server go on once the next
// client has flushed.
TEST_P(ABatchHeldUntilItsClientClosed, IsAcceptedExactlyOnceWithTheNextClientOnTheFolder)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool mayAnswer = false;
    std::multiset<std::string> accepted; // the events of batches answered 200
    RawSocketServer raw;
    // Serves the first connection only. Later ones get the standing behaviour, which accepts
    // whatever comes.
    raw.queueBehaviour([&](RawConnection& connection) {
        std::string request = connection.readRequest();
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // Waiting releases the mutex, without which the test could neither see held nor set
        // mayAnswer. The limit of 10 s lets the server thread finish even if the test gave up
        // earlier.
        changed.wait_for(lock, 10s, [&] { return mayAnswer; });
        // Events count as accepted only when the answer is 200. In the other two cases the client
        // has to send them again, and they are counted then.
        if (GetParam() == HeldBatchAnswer::accepted) {
            std::vector<std::string> ids = batchEventIds(request);
            accepted.insert(ids.begin(), ids.end());
            connection.send(RawSocketServer::answerHead(200, 2) + "{}");
        } else if (GetParam() == HeldBatchAnswer::retriableFailure) {
            connection.send(RawSocketServer::answerHead(503, 2) + "{}");
        } // else the connection closes without an answer
    });
    raw.setStandingBehaviour([&](RawConnection& connection) {
        std::vector<std::string> ids = batchEventIds(connection.readRequest());
        std::lock_guard lock(mutex);
        accepted.insert(ids.begin(), ids.end());
        connection.send(RawSocketServer::answerHead(200, 2) + "{}");
    });
    auto config = [&] { return quietConfig(configForServer(raw.baseUrl(), raw.authorityCertificate())); };
    auto client = RoreDedSDK::with(config());
    // Collects the uuids as the events are captured, which gives a list to compare with that does
    // not depend on what reached the server.
    CapturedEvents captured(*client);
    for (int index = 0; index < 5; ++index)
        client->capture("Held " + std::to_string(index));
    client->flush();
    {
        std::unique_lock lock(mutex);
        // Closing before this point would only test a client with nothing under way.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; })) << "the batch never reached the server";
    }
    client->close();
    // The next client finds the batch's files; while the batch is unanswered, its flushes send nothing.
    client->setup(config());
    client->flush();
    {
        std::lock_guard lock(mutex);
        // Set under the lock, so the server's thread cannot check the flag and then miss the
        // notification.
        mayAnswer = true;
        changed.notify_all();
    }
    auto end = std::chrono::steady_clock::now() + 15s;
    // After an accepted batch this only waits for the files to go. After a failure or a lost
    // connection a later flush has to send them again.
    while (recordsOnDisk() > 0 && std::chrono::steady_clock::now() < end) {
        client->flush();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(recordsOnDisk(), 0u);
    std::multiset<std::string> sent;
    for (const auto& event : captured.events())
        sent.insert(event->uuid.toString());
    // Guards against comparing two empty sets, which would be equal.
    ASSERT_EQ(sent.size(), 5u);
    std::lock_guard lock(mutex);
    // Multisets keep repeats, so a batch accepted twice makes them differ just as a lost event
    // does.
    EXPECT_EQ(accepted, sent);
    client->close();
}

INSTANTIATE_TEST_SUITE_P(RoreDedSDKDelivery, ABatchHeldUntilItsClientClosed,
                         ::testing::Values(HeldBatchAnswer::accepted, HeldBatchAnswer::retriableFailure,
                                           HeldBatchAnswer::none),
                         [](const ::testing::TestParamInfo<HeldBatchAnswer>& info) {
                             switch (info.param) {
                             case HeldBatchAnswer::accepted:
                                 return "Accepted";
                             case HeldBatchAnswer::retriableFailure:
                                 return "RetriableFailure";
                             case HeldBatchAnswer::none:
                                 return "NoAnswer";
                             }
                             return "";
                         });

TEST_F(RoreDedSDKDeliveryTests, AHugeFlagsAnswerAddsABoundedNumberOfFlagsToEachEventAndSaysSo)
{
    constexpr size_t answered = 20000;
    std::string flags;
    // Starting at 100000 gives every name the same number of digits, so sorting by key is the same
    // as sorting by number. Odd positions are true and even ones false.
    for (size_t index = 0; index < answered; ++index)
        flags += (index ? "," : "") + ("\"flag_" + std::to_string(100000 + index) + "\":") + (index % 2 ? "true" : "false");
    server.setStandingAnswer("/flags", {200, "{\"featureFlags\":{" + flags + "},\"featureFlagPayloads\":{}}"});
    auto config = serverConfig();
    config->debug = true;
    LogCapture log;
    auto client = RoreDedSDK::with(config);
    Awaited<bool> loaded;
    client->reloadFeatureFlags([&] { loaded.set(true); });
    ASSERT_TRUE(loaded.wait());
    // The last flag, position 19999, is odd and so true. It lies far beyond what an event carries,
    // which shows that the limit applies to events and not to reading.
    EXPECT_EQ(client->getFeatureFlag("flag_119999", false), RoreDedValue(true)) << "every flag stays readable";
    client->capture("Flagged");
    client->capture("Flagged again");
    client->flush();
    // The first request fetched the flags and the second is the batch with both events.
    ASSERT_TRUE(server.waitForRequests(2));

    std::vector<RoreDedProperties> events = uploadedEvents();
    ASSERT_EQ(events.size(), 2u);
    for (const RoreDedProperties& event : events) {
        const RoreDedProperties& properties = *event.at("properties").getIf<RoreDedProperties>();
        size_t carried = std::count_if(properties.begin(), properties.end(),
                                       [](const auto& entry) { return entry.first.starts_with("$feature/"); });
        EXPECT_EQ(carried, RoreDedRemoteConfig::maxFeatureFlagsPerEvent);
        EXPECT_EQ(properties.count("$feature/flag_100000"), 1u) << "the first flags by key are carried";
        const RoreDedArray* active = properties.at("$active_feature_flags").getIf<RoreDedArray>();
        ASSERT_TRUE(active);
        // True and false alternate, and only true flags are active, so half of those carried are
        // listed: 500 of 1000.
        EXPECT_EQ(active->size(), RoreDedRemoteConfig::maxFeatureFlagsPerEvent / 2);
    }
    // Two events were captured with too many flags, yet the warning appears once.
    EXPECT_EQ(log.count("[RoreDed] Warning: The feature flags hold 20000 flags, more than an event carries: events "
                        "and log records carry the first 1000 by key. Every flag can still be read."),
              1u)
        << "said once for the flags answered, not at every event";
    client->close();
}

TEST_F(RoreDedSDKDeliveryTests, AProcessExitingWhileItsFlagsAreAnsweredExitsCleanly)
{
    // Answers that come while the process exits: the exit handlers stop the I/O threads and tear down the TLS
    // library while the thread finishing the answer lets go of the session, the last thing holding it. Under
    // ThreadSanitizer a race or a leaked thread makes the child's exit status 66.
    server.setHandler([](const RecordedRequest&) {
        std::this_thread::sleep_for(20ms);
        return ScriptedAnswer{200, R"({"featureFlags": {"beta": true}, "featureFlagPayloads": {}})"};
    });
    constexpr int runs = 20;
    for (int run = 0; run < runs; ++run) {
        // In microseconds: run 0 exits at once and run 10 after 20 ms, just when the answer is
        // due. Later runs exit with the answer already being handled or done.
        long exitAfter = run * 2000L; // spread across the answer's arrival, 0 to 40 ms after the request
        pid_t child = startProgram({EXIT_DURING_FLAG_REQUEST_CHILD, server.baseUrl(), server.authorityCertificate(),
                                    std::to_string(exitAfter)},
                                   {"XDG_DATA_HOME=" + dataHome.path().string()});
        ASSERT_GT(child, 0);
        const std::optional<int> status = exitStatusWithin(child, 30s);
        // The delay is part of the message because a failure here depends on timing, and it tells
        // which moment to try again.
        ASSERT_EQ(status, 0) << "run " << run << ": the child exiting " << exitAfter << " us after its request "
                             << (status ? "ended with status " + std::to_string(*status) : std::string("hung"));
    }
}

} // namespace

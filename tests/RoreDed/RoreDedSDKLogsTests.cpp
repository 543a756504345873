// The client's structured logs from its log operations and its logger to the server.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

// Sends log records through the client and its logger, and checks them in the two places where
// they show: as files in the logs queue folder and as the JSON body posted to the test server. A
// record is written to disk when it is logged and travels on flush(), so tests count files before
// flushing, then wait for the request and take its body apart. The body nests resourceLogs,
// scopeLogs and logRecords, with attributes as key and value pairs. Other tests cover opting out,
// closing, setting up again, and a logger that outlives its client or is given to another one.
class RoreDedSDKLogsTests : public FacadeEnvironment {
protected:
    // The records waiting in the logs queue's folder, of every client or of the one with the project key given.
    size_t logRecordsOnDisk(const std::string& projectToken = {}) const
    {
        size_t count = 0;
        std::error_code error;
        // The error_code forms keep the walk from throwing when the folder does not exist or
        // changes under a running client; on an error the iterator becomes the end and the count
        // stops there.
        for (auto it = std::filesystem::recursive_directory_iterator(dataHome.path(), error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file() && it->path().parent_path().filename() == "roreded.logsFolder"
                && it->path().string().find(projectToken) != std::string::npos)
                ++count;
        return count;
    }

    // The key-value list as a map of the AnyValues' texts.
    static std::map<std::string, std::string> texts(const RoreDedValue& list)
    {
        // Each value is an object with one member named after its type, such as {"stringValue":
        // "v"}, so the first member is the value whatever its type. Values that are not text are
        // skipped, and a later lookup with [] then gives an empty string. The list must be an
        // array of such pairs, since the pointers are followed unchecked.
        std::map<std::string, std::string> map;
        for (const RoreDedValue& entry : *list.getIf<RoreDedArray>()) {
            const RoreDedProperties& pair = *entry.getIf<RoreDedProperties>();
            const RoreDedProperties& value = *pair.at("value").getIf<RoreDedProperties>();
            if (const std::string* text = value.begin()->second.getIf<std::string>())
                map[*pair.at("key").getIf<std::string>()] = *text;
        }
        return map;
    }

    // The log records of the last logs upload; nothing when there was none, or it held no records.
    std::optional<RoreDedArray> uploadedLogRecords() const
    {
        // Each matching request overwrites the one before, so the last upload is what remains.
        std::optional<RoreDedProperties> document;
        for (const RecordedRequest& request : server.requests())
            if (request.path == "/i/v1/logs")
                document = fromJSONData(request.body);
        if (!document || !document->contains("resourceLogs"))
            return std::nullopt;
        // Reads the first resource and its first scope only; records under further ones would go
        // unnoticed.
        const auto& resourceLogs = *(*(*document)["resourceLogs"].getIf<RoreDedArray>())[0].getIf<RoreDedProperties>();
        const auto& scopeLogs = *(*resourceLogs.at("scopeLogs").getIf<RoreDedArray>())[0].getIf<RoreDedProperties>();
        return *scopeLogs.at("logRecords").getIf<RoreDedArray>();
    }

    // A member of the fixture, so it is still there when the clients, which are locals of the
    // tests, are destroyed.
    HttpsTestServer server;
};

TEST_F(RoreDedSDKLogsTests, LogsFromTheClientAndItsLoggerReachTheServerWithItsIdentitySessionAndScreen)
{
    auto client = RoreDedSDK::with(quietConfig(configForServer(server)));
    ASSERT_TRUE(client->isEnabled());
    client->screen("Settings");
    client->captureLog("from the client", RoreDedLogSeverity::warn, RoreDedProperties{{"files", 3}});
    ASSERT_TRUE(client->logger());
    client->logger()->info("from the logger");
    // Both routes, the client's own call and its logger, put their records in the same queue,
    // where they stay until the flush.
    EXPECT_EQ(logRecordsOnDisk(), 2u);
    client->flush();
    ASSERT_TRUE(server.waitForRequests(2));

    // The screen event and the logs go to different paths, and nothing here relies on which
    // arrives first, so the logs request is picked by its path.
    std::optional<RecordedRequest> logs;
    for (const RecordedRequest& request : server.requests())
        if (request.path == "/i/v1/logs")
            logs = request;
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->queryItem("token"), "phc_test_token");
    RoreDedProperties document = fromJSONData(logs->body).value();
    const auto& resourceLogs = *(*document["resourceLogs"].getIf<RoreDedArray>())[0].getIf<RoreDedProperties>();
    std::map<std::string, std::string> resource =
        texts(resourceLogs.at("resource").getIf<RoreDedProperties>()->at("attributes"));
    EXPECT_EQ(resource["service.name"], "org.example.app");
    EXPECT_EQ(resource["service.version"], "1.4.2");
    const auto& scopeLogs = *(*resourceLogs.at("scopeLogs").getIf<RoreDedArray>())[0].getIf<RoreDedProperties>();
    const RoreDedArray& records = *scopeLogs.at("logRecords").getIf<RoreDedArray>();
    ASSERT_EQ(records.size(), 2u);
    const RoreDedProperties& first = *records[0].getIf<RoreDedProperties>();
    EXPECT_EQ(first.at("severityText"), RoreDedValue("warn"));
    std::map<std::string, std::string> attributes = texts(first.at("attributes"));
    // The record must name the same user and session that the client reports, so that logs can be
    // matched with its events.
    EXPECT_EQ(attributes["rorededDistinctId"], client->getDistinctId());
    EXPECT_EQ(attributes["sessionId"], client->getSessionId().value_or("none"));
    EXPECT_EQ(attributes["screen.name"], "Settings");
    EXPECT_EQ(attributes["app.state"], "foreground");
    EXPECT_EQ(records[1].getIf<RoreDedProperties>()->at("severityText"), RoreDedValue("info"));
    client->close();
}

// Covers the states in which a record must not be kept: before a set-up, while opted out, with a
// blank body and after close(). The file count shows that nothing was stored, and the log shows
// that the call was noticed.
TEST_F(RoreDedSDKLogsTests, LogsBeforeSetUpAndAfterCloseAreIgnoredAndWhileOptedOutNotStored)
{
    LogCapture log;
    auto debugging = [](std::shared_ptr<RoreDedConfig> config) {
        config->debug = true;
        return quietConfig(std::move(config));
    };
    auto refused = RoreDedSDK::with(debugging(std::make_shared<RoreDedConfig>("")));
    refused->captureLog("never");
    EXPECT_TRUE(log.contains(notSetUp));
    EXPECT_FALSE(refused->logger());

    auto client = RoreDedSDK::with(debugging(std::make_shared<RoreDedConfig>("phc_test_token")));
    // Taken while the client runs, because logger() gives nothing after close() and the test needs
    // one to call then.
    std::shared_ptr<RoreDedLogger> logger = client->logger();
    client->optOut();
    log.clear();
    client->captureLog("opted out");
    logger->error("opted out");
    // One message for each route: the client's call and the logger's are both stopped by the
    // opt-out.
    EXPECT_EQ(log.count("[RoreDed] RoreDed is in OptOut state."), 2u);
    EXPECT_EQ(logRecordsOnDisk(), 0u);
    client->optIn();
    // A body of white space alone counts as empty, so the single file found below is the logger's
    // "kept".
    client->captureLog(" \n ");
    EXPECT_TRUE(log.contains("[RoreDed] captureLog: empty body, dropping"));
    logger->debug("kept");
    EXPECT_EQ(logRecordsOnDisk(), 1u);

    client->close();
    // The messages after close() are looked for in the debug log, so it is switched on by hand
    // once the client is closed.
    setDebugLogEnabled(true);
    log.clear();
    logger->fatal("after close");
    client->captureLog("after close");
    // Still the record from before the close: neither late call added one.
    EXPECT_EQ(logRecordsOnDisk(), 1u);
    EXPECT_TRUE(log.contains(notSetUp));
    EXPECT_FALSE(client->logger());
}

TEST_F(RoreDedSDKLogsTests, LogRecordsCarryTheActiveFlagsOfTheClient)
{
    auto config = quietConfig(configForServer(server));
    config->bootstrap = RoreDedBootstrapConfig{};
    // Of these three flags "beta" and "colour" are active and "off" is not, so the record must
    // list two names. For a flag with a variant it is the name that is listed, not "blue".
    config->bootstrap->featureFlags = RoreDedProperties{{"beta", true}, {"colour", "blue"}, {"off", false}};
    auto client = RoreDedSDK::with(config);
    client->captureLog("with flags");
    client->flush();
    ASSERT_TRUE(server.waitForRequests(1));

    std::optional<RoreDedArray> records = uploadedLogRecords();
    ASSERT_TRUE(records && !records->empty());
    const auto& record = *records->front().getIf<RoreDedProperties>();
    std::optional<RoreDedValue> flags;
    // The flags are an array value, which texts() would skip, so the attribute is searched for
    // directly.
    for (const RoreDedValue& entry : *record.at("attributes").getIf<RoreDedArray>())
        if (entry.getIf<RoreDedProperties>()->at("key") == RoreDedValue("feature_flags"))
            flags = entry.getIf<RoreDedProperties>()->at("value");
    ASSERT_TRUE(flags) << "no feature_flags attribute";
    RoreDedArray values{RoreDedProperties{{"stringValue", "beta"}}, RoreDedProperties{{"stringValue", "colour"}}};
    EXPECT_EQ(*flags, RoreDedValue(RoreDedProperties{{"arrayValue", RoreDedProperties{{"values", values}}}}));
    client->close();
}

// One attribute nested too deeply could make the whole body unreadable and take the other records
// with it. Every record, at each depth tried, must arrive in the same upload with its body.
TEST_F(RoreDedSDKLogsTests, ADeeplyNestedAttributeNeverCostsTheUploadItTravelsIn)
{
    auto client = RoreDedSDK::with(quietConfig(configForServer(server)));
    const int depths[] = {10, 28, 29, 30, 40};
    for (int depth : depths) {
        RoreDedValue value("leaf");
        // Wraps the leaf once per level: a depth of 2 gives {"in": {"in": "leaf"}}.
        for (int level = 0; level < depth; ++level)
            value = RoreDedValue(RoreDedProperties{{"in", std::move(value)}});
        client->captureLog("nested " + std::to_string(depth), RoreDedLogSeverity::info,
                           RoreDedProperties{{"deep", std::move(value)}});
    }
    client->captureLog("plain");
    // Five nested records and the plain one: depth does not stop a record from being stored.
    EXPECT_EQ(logRecordsOnDisk(), 6u);
    client->flush();
    ASSERT_TRUE(server.waitForRequests(1));

    std::optional<RoreDedArray> uploaded = uploadedLogRecords();
    ASSERT_TRUE(uploaded) << "the upload lost its records";
    const RoreDedArray& records = *uploaded;
    ASSERT_EQ(records.size(), 6u);
    // Relies on records arriving in the order they were logged, so index 1 is depth 28. The plain
    // record comes sixth, past the end of this loop.
    for (size_t index = 0; index < std::size(depths); ++index) {
        const auto& record = *records[index].getIf<RoreDedProperties>();
        EXPECT_EQ(record.at("body"), RoreDedValue(RoreDedProperties{{"stringValue", "nested " + std::to_string(depths[index])}}));
        bool hasDeep = false;
        for (const RoreDedValue& entry : *record.at("attributes").getIf<RoreDedArray>())
            hasDeep = hasDeep || entry.getIf<RoreDedProperties>()->at("key") == RoreDedValue("deep");
        // Asks only that the attribute's key is present, not that its nesting came through whole.
        EXPECT_TRUE(hasDeep) << depths[index];
    }
    // The server sees the request before the client has removed the files it sent, so the count is
    // polled for up to ten seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logRecordsOnDisk() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(logRecordsOnDisk(), 0u);
    client->close();
}

TEST_F(RoreDedSDKLogsTests, ALoggerKeptAcrossCloseLogsAgainOnceTheClientIsSetUpAgain)
{
    auto client = RoreDedSDK::with(quietConfig());
    std::shared_ptr<RoreDedLogger> kept = client->logger();
    ASSERT_TRUE(kept);
    client->close();
    kept->info("while closed");
    EXPECT_EQ(logRecordsOnDisk(), 0u);

    client->setup(quietConfig());
    ASSERT_TRUE(client->isEnabled());
    kept->info("after the second set-up");
    EXPECT_EQ(logRecordsOnDisk(), 1u) << "the logger serves the client, not one set-up of it";
    client->close();

    // The new client is made before the assignment lets go of the old one. The old one then
    // expires only if nothing else holds it, which shows that the kept logger has no owning
    // reference.
    std::weak_ptr<RoreDedSDK> released = client;
    client = RoreDedSDK::with(quietConfig());
    ASSERT_TRUE(released.expired()) << "the logger does not keep its client alive";
    kept->info("after its client is gone");
    // The one file is the record from the second set-up. The new client shares that folder, yet
    // the orphaned logger does not write through it.
    EXPECT_EQ(logRecordsOnDisk(), 1u);
    client->close();
}

TEST_F(RoreDedSDKLogsTests, TheLoggerLogsAtEachLevelWithItsAttributes)
{
    auto client = RoreDedSDK::with(quietConfig(configForServer(server)));
    std::shared_ptr<RoreDedLogger> logger = client->logger();
    logger->trace("t");
    logger->debug("d");
    logger->info("i", RoreDedProperties{{"k", "v"}});
    logger->warn("w");
    logger->error("e");
    logger->fatal("f");
    client->flush();
    ASSERT_TRUE(server.waitForRequests(1));

    std::optional<RoreDedArray> records = uploadedLogRecords();
    ASSERT_TRUE(records);
    std::vector<std::string> levels;
    for (const RoreDedValue& record : *records)
        levels.push_back(*record.getIf<RoreDedProperties>()->at("severityText").getIf<std::string>());
    // The six calls must arrive in one upload and in the order they were made, which index 2 below
    // relies on to find the info record.
    EXPECT_EQ(levels, (std::vector<std::string>{"trace", "debug", "info", "warn", "error", "fatal"}));
    ASSERT_EQ(records->size(), 6u);
    EXPECT_EQ(texts(records->at(2).getIf<RoreDedProperties>()->at("attributes"))["k"], "v");
    client->close();
}

TEST_F(RoreDedSDKLogsTests, AnAssignedLoggerServesUntilCloseAndASecondSetUpMakesItsOwn)
{
    auto client = RoreDedSDK::with(quietConfig());
    auto other = RoreDedSDK::with(quietConfig(std::make_shared<RoreDedConfig>("phc_other_token")));
    std::shared_ptr<RoreDedLogger> made = client->logger();
    std::shared_ptr<RoreDedLogger> assigned = other->logger();
    client->setLogger(assigned);
    EXPECT_EQ(client->logger(), assigned);
    // The record goes to the client that made the logger, so its file lies under phc_other_token
    // although the call went through this client.
    client->logger()->info("into the other client");
    other->close();
    EXPECT_EQ(logRecordsOnDisk("phc_other_token"), 1u) << "the assigned logger logs into its own client";

    client->close();
    EXPECT_FALSE(client->logger()) << "close() drops the assigned logger";
    client->setLogger(assigned);
    EXPECT_EQ(client->logger(), assigned) << "assignable while closed";
    client->setup(quietConfig());
    ASSERT_TRUE(client->logger());
    EXPECT_NE(client->logger(), assigned) << "set-up makes the client's own logger";
    // A second set-up makes a new logger object rather than handing out the first again.
    EXPECT_NE(client->logger(), made);
    client->logger()->info("into the client");
    made->info("through the first logger");
    // One record from the new logger and one from the first, which works again now that its client
    // is set up. The earlier record lies under the other token and is not counted.
    EXPECT_EQ(logRecordsOnDisk("phc_test_token"), 2u);
    client->close();
}

} // namespace

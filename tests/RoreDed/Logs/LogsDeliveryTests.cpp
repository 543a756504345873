/*
 * Sends captured logs to a loopback HTTPS server, then checks the request that arrives and what
 * the queue does with the answer. A log goes from capture() into the queue's files and leaves with
 * flush(). The outcome is announced by a diagnostic, so each test starts its LogCapture before
 * flushing and waits for that line before it looks at the queue's depth or the server's requests.
 */
#include "RoreDed/Logs/RoreDedLogCapture.h"
#include "RoreDed/Logs/RoreDedLogsOTLP.h"

#include "RoreDed/Logs/ProtobufLogsCheck.h"
#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/LogCapture.h"
#include "Support/Http/HttpsTestServer.h"
#include "RoreDed/Support/StorageEnvironment.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A logs queue over the project's own storage folder that sends to a loopback HTTPS server, fed by a log capture.
struct LogsDelivery {
    explicit LogsDelivery(HttpsTestServer& server, const std::string& projectToken = "phc_test_token")
        : config(configForServer(server.baseUrl(), server.authorityCertificate(), projectToken))
        , storage(*config)
        , api(std::make_shared<RoreDedApi>(config))
    {
        // No test here comes near 1000 logs, so nothing is sent before flush() is called.
        config->logs.flushAt = 1000;
        // Must be set before the queue is made, because the resource attributes are built from
        // these settings just once, as the endpoint is created.
        config->logs.serviceName = "org.example.app";
        queue = RoreDedLogsQueue::make(config, storage,
                                       QueueEndpoints::logs(api, RoreDedLogsOTLP::buildResourceAttributes(config->logs)),
                                       nullptr, std::make_shared<ManualMainLoop>(clock), clock);
        queue->start(true, true);
        // The context sources are left empty, and capture() still accepts logs without them.
        capture = std::make_shared<RoreDedLogCapture>(config, RoreDedLogContextSources{}, queue, clock);
    }

    // Members are initialised in the order they are declared, and storage and api are both made
    // from config, so config has to stay ahead of them.
    std::shared_ptr<RoreDedConfig> config;
    RoreDedStorage storage;
    std::shared_ptr<RoreDedApi> api;
    std::shared_ptr<roreded::ManualClock> clock
        = std::make_shared<roreded::ManualClock>(std::chrono::system_clock::now());
    std::shared_ptr<RoreDedLogsQueue> queue;
    std::shared_ptr<RoreDedLogCapture> capture;
};

// Every storage of these tests lives in a temporary data home.
class LogsDeliveryTests : public StorageEnvironment {};

TEST_F(LogsDeliveryTests, ABatchArrivesAsOneGzipDocumentWithTheTokenInTheQuery)
{
    LogCapture log;
    HttpsTestServer server;
    LogsDelivery delivery(server);
    ASSERT_TRUE(delivery.capture->capture("first", RoreDedLogSeverity::info, RoreDedProperties{{"n", 1}}));
    ASSERT_TRUE(delivery.capture->capture("zweite Zeile ✓", RoreDedLogSeverity::error));
    delivery.queue->flush();
    // The depth and the requests are settled only once this line has been logged.
    ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
    EXPECT_EQ(delivery.queue->depth(), 0);

    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/i/v1/logs");
    EXPECT_EQ(request.query, (std::vector<std::pair<std::string, std::string>>{{"token", "phc_test_token"}}));
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    EXPECT_LT(request.bodyBytesOnWire, request.body.size()) << "the body travelled compressed";

    // A separate protobuf parser has to accept the document first; only then are single fields
    // picked out of it.
    ProtobufCheckResult parsed = checkWithProtobuf(request.body);
    ASSERT_TRUE(parsed.accepted) << parsed.output << "\n" << request.body;
    std::optional<RoreDedProperties> document = fromJSONData(request.body);
    ASSERT_TRUE(document);
    // Follows the nesting of an OTLP logs document: resourceLogs, then scopeLogs, then logRecords.
    // Both logs must lie in the same innermost list, in the order of capture.
    const auto& resourceLogs = *(*document)["resourceLogs"].getIf<RoreDedArray>();
    const auto& scopeLogs = *(*resourceLogs[0].getIf<RoreDedProperties>()).at("scopeLogs").getIf<RoreDedArray>();
    const auto& records = *(*scopeLogs[0].getIf<RoreDedProperties>()).at("logRecords").getIf<RoreDedArray>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].getIf<RoreDedProperties>()->at("body"), RoreDedValue(RoreDedProperties{{"stringValue", "first"}}));
    EXPECT_EQ(records[1].getIf<RoreDedProperties>()->at("body"),
              RoreDedValue(RoreDedProperties{{"stringValue", "zweite Zeile ✓"}}));
    EXPECT_NE(request.body.find(R"({"key":"service.name","value":{"stringValue":"org.example.app"}})"),
              std::string::npos)
        << request.body;
}

// The batch is kept for another try after 408, 429 and the 5xx answers, which shows as a depth of
// 1. The other answers, 302 and 413 among them, end it just as a success does and leave a depth of
// 0.
TEST_F(LogsDeliveryTests, TimeoutsThrottlingAndServerErrorsKeepTheBatchWhileOtherAnswersEndIt)
{
    HttpsTestServer server;
    const std::set<int> retried = {408, 429, 500, 501, 503, 504, 599};
    for (int status : {200, 202, 302, 400, 401, 404, 408, 413, 429, 500, 501, 503, 504, 599}) {
        LogCapture log;
        // A token for each status gives each round a storage folder of its own. With a shared one,
        // the log kept after 408 would still be waiting in the round for 413 and spoil its depth.
        LogsDelivery delivery(server, "phc_status_" + std::to_string(status));
        ASSERT_TRUE(delivery.capture->capture("m"));
        server.queueAnswer("/i/v1/logs", {status, "{}", "application/json", {}});
        delivery.queue->flush();
        bool kept = retried.contains(status);
        // The message names one failure and a pause of 1.0 seconds, which holds because every
        // round makes a new queue that has no earlier failures to count.
        ASSERT_TRUE(log.waitFor(kept ? "[RoreDed] Pausing queue consumption for 1.0 seconds due to 1 API failure(s)."
                                     : "[RoreDed] Completed!"))
            << status;
        EXPECT_EQ(delivery.queue->depth(), kept ? 1 : 0) << status;
    }
}

} // namespace

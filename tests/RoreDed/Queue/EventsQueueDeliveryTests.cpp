#include "RoreDed/Queue/RoreDedEventsEndpoints.h"
#include "RoreDed/Queue/RoreDedQueue.h"

#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/StorageEnvironment.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/Http/RawSocketServer.h"
#include "Support/SmallVolume.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

namespace {

std::shared_ptr<RoreDedEvent> makeEvent(const std::string& name, RoreDedProperties properties = {})
{
    return std::make_shared<RoreDedEvent>(name, "user-1", std::move(properties), std::chrono::system_clock::now(),
                                          RoreDedUUID::v7());
}

// The uuids of the events of every upload the server accepted (in a body within the limit), upload by upload.
std::vector<std::vector<std::string>> uploadedUUIDs(const HttpsTestServer& server, size_t bodyLimit = SIZE_MAX)
{
    std::vector<std::vector<std::string>> uploads;
    for (const RecordedRequest& request : server.requests()) {
        if (request.path != "/batch" || request.bodyBytesOnWire > bodyLimit)
            continue;
        std::optional<RoreDedProperties> body = fromJSONData(request.body);
        if (!body)
            continue;
        std::vector<std::string>& uuids = uploads.emplace_back();
        for (const RoreDedValue& event : *(*body)["batch"].getIf<RoreDedArray>())
            uuids.push_back(*event.getIf<RoreDedProperties>()->at("uuid").getIf<std::string>());
    }
    return uploads;
}

// The same in one list.
std::vector<std::string> receivedUUIDs(const HttpsTestServer& server, size_t bodyLimit = SIZE_MAX)
{
    std::vector<std::string> uuids;
    for (const std::vector<std::string>& upload : uploadedUUIDs(server, bodyLimit))
        uuids.insert(uuids.end(), upload.begin(), upload.end());
    return uuids;
}

// Hexadecimal digits that gzip cannot shrink below about half, so a large event stays large on the wire.
std::string incompressibleText(size_t bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::mt19937_64 random(bytes);
    std::string text(bytes, '0');
    for (char& digit : text)
        digit = digits[random() % 16];
    return text;
}

class EventsQueueDelivery : public StorageEnvironment {
protected:
    // A fresh queue over a fresh project folder, uploading to the server.
    std::shared_ptr<RoreDedQueue<RoreDedEventRecord>> makeQueue()
    {
        return makeQueue(server.baseUrl(), server.authorityCertificate());
    }

    std::shared_ptr<RoreDedQueue<RoreDedEventRecord>> makeQueue(const RawSocketServer& raw,
                                                                std::chrono::milliseconds idleTimeout,
                                                                std::optional<std::chrono::milliseconds> deadline = {})
    {
        return makeQueue(raw.baseUrl(), raw.authorityCertificate(), [&](RoreDedURLSessionConfiguration& session) {
            session.idleTimeout = idleTimeout;
            session.requestDeadline = deadline;
        });
    }

    std::shared_ptr<RoreDedQueue<RoreDedEventRecord>> makeQueue(
        const std::string& host, const std::string& authority,
        const std::function<void(RoreDedURLSessionConfiguration&)>& adjustSession = {})
    {
        config = configForServer(host, authority, "phc_" + std::to_string(++made));
        config->flushAt = flushAt;
        if (adjustSession)
            adjustSession(*config->urlSessionConfiguration);
        RoreDedStorage storage(*config);
        auto queue = RoreDedQueue<RoreDedEventRecord>::make(config, storage, QueueEndpoints::batch(std::make_shared<RoreDedApi>(config)),
                                                           nullptr, loop, clock);
        queue->start(true, true);
        return queue;
    }

    // Flushes until the queue is empty, moving the clock past every pause.
    bool drain(RoreDedQueue<RoreDedEventRecord>& queue, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (queue.depth() > 0 && std::chrono::steady_clock::now() < end) {
            clock->advance(std::chrono::seconds(31));
            queue.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return queue.depth() == 0;
    }

    // Adds an event with these properties, its identifier noted in `sent`.
    void addNoted(RoreDedQueue<RoreDedEventRecord>& queue, RoreDedProperties properties)
    {
        auto event = makeEvent("Image Converted", std::move(properties));
        sent.push_back(event->uuid.toString());
        EXPECT_TRUE(queue.add(event));
    }

    long recordFilesOnDisk() const
    {
        return std::distance(std::filesystem::directory_iterator(RoreDedStorage(*config).url(StorageKey::queue)), {});
    }

    HttpsTestServer server;
    std::vector<std::string> sent; // by addNoted
    int64_t flushAt = 20;
    std::shared_ptr<RoreDedConfig> config;
    std::shared_ptr<roreded::ManualClock> clock
        = std::make_shared<roreded::ManualClock>(std::chrono::system_clock::now());
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>(clock);

    int made = 0;
};

TEST_F(EventsQueueDelivery, EveryStatusEitherKeepsTheBatchForARetryOrEndsIt)
{
    const std::set<int> retried = {300, 304, 408, 429, 500, 502, 503, 504};
    for (int status : {200, 202, 300, 304, 400, 401, 404, 408, 413, 429, 500, 501, 502, 503, 504, 505}) {
        LogCapture log;
        auto queue = makeQueue();
        ASSERT_EQ(queue->depth(), 0);
        ASSERT_TRUE(queue->add(makeEvent("e")));
        server.queueAnswer("/batch", {status, "{}"});
        queue->flush();
        bool kept = retried.contains(status);
        ASSERT_TRUE(log.waitFor(kept ? "[RoreDed] Pausing queue consumption for 1.0 seconds due to 1 API failure(s)."
                                     : "[RoreDed] Completed!"))
            << status;
        EXPECT_EQ(queue->depth(), kept ? 1 : 0) << status;
    }
}

TEST_F(EventsQueueDelivery, AnInterimAnswerFollowedByADropOrAStallKeepsTheBatch)
{
    RawSocketServer raw;
    struct Case {
        std::string interim;
        bool stalls;
    };
    for (const Case& each : std::vector<Case>{
             {"HTTP/1.1 100 Continue\r\n\r\n", false},
             {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n", false},
             {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", false},
             {"HTTP/1.1 100 Continue\r\n\r\n", true},
             {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", true},
         }) {
        SCOPED_TRACE(each.interim.substr(0, 16) + (each.stalls ? ", then a stall" : ", then a close"));
        LogCapture log;
        raw.queueBehaviour([each](RawConnection& connection) {
            connection.readRequest();
            connection.send(each.interim);
            if (each.stalls)
                connection.stall(std::chrono::seconds(5));
        });
        auto queue = makeQueue(raw, std::chrono::seconds(1));
        for (int index = 0; index < 4; ++index)
            ASSERT_TRUE(queue->add(makeEvent("e")));
        queue->flush();
        ASSERT_TRUE(log.waitFor("[RoreDed] Pausing queue consumption for 1.0 seconds due to 1 API failure(s)."));
        EXPECT_FALSE(log.contains("[RoreDed] Completed!"));
        EXPECT_FALSE(log.contains("[RoreDed] batch sent successfully."));
        EXPECT_EQ(queue->depth(), 4);
        EXPECT_EQ(recordFilesOnDisk(), 4);
    }
}

TEST_F(EventsQueueDelivery, AStatusThatArrivedDecidesTheBatchWhateverBecameOfTheAnswersBody)
{
    // Each answer's head promises a body that the server cuts short by closing the connection.
    RawSocketServer raw;
    const std::string retried = "[RoreDed] Pausing queue consumption for 1.0 seconds due to 1 API failure(s).";
    struct Case {
        const char* name;
        RawSocketServer::Behaviour behaviour;
        size_t records;
        std::string line;
        int64_t depthAfter;
    };
    const Case cases[] = {
        {"a 413 halves the batch", raw.closeMidAnswer(413), 4, "[RoreDed] Queue: HTTP 413, halved batch cap to 2", 4},
        {"a 413 to one record drops it", raw.closeMidAnswer(413), 1,
         "[RoreDed] Queue: dropping singleton batch after HTTP 413", 0},
        {"a final failure ends the batch", raw.closeMidAnswer(400), 4, "[RoreDed] Completed!", 0},
        {"a success ends the batch", raw.closeMidAnswer(200), 4, "[RoreDed] Completed!", 0},
        {"a retriable status keeps it", raw.closeMidAnswer(503), 4, retried, 4},
        {"a retriable status's Retry-After is heard", raw.closeMidAnswer(429, {"Retry-After: 120"}), 4,
         "[RoreDed] Pausing queue consumption for 120.0 seconds due to 1 API failure(s).", 4},
        {"no status at all keeps it", raw.reply(""), 4, retried, 4},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        LogCapture log;
        raw.queueBehaviour(each.behaviour);
        auto queue = makeQueue(raw, std::chrono::seconds(1));
        for (size_t index = 0; index < each.records; ++index)
            ASSERT_TRUE(queue->add(makeEvent("e")));
        queue->flush();
        ASSERT_TRUE(log.waitFor(each.line));
        // A dropped batch's line comes before its records are removed, which "Completed!" follows.
        if (each.depthAfter == 0) {
            ASSERT_TRUE(log.waitFor("[RoreDed] Completed!"));
        }
        bool transportFailed = false;
        for (const std::string& line : log.lines())
            transportFailed = transportFailed || line.starts_with("[RoreDed] Error calling the batch API: ");
        EXPECT_TRUE(transportFailed) << "the transfer ended in an error";
        EXPECT_EQ(queue->depth(), each.depthAfter);
        EXPECT_EQ(recordFilesOnDisk(), each.depthAfter);
        EXPECT_EQ(queue->control().retryCount(), each.line.starts_with("[RoreDed] Pausing") ? 1 : 0);
    }
}

TEST_F(EventsQueueDelivery, AnAnswerThatTricklesForeverFailsAtTheDeadlineAndKeepsTheBatch)
{
    LogCapture log;
    RawSocketServer raw;
    // A byte every 200 ms never trips the one-second idle timeout; the deadline ends the request, whose status
    // asks for a retry.
    raw.queueBehaviour(raw.trickle(std::chrono::milliseconds(200), 503));
    auto queue = makeQueue(raw, std::chrono::seconds(1), std::chrono::seconds(2));
    for (int index = 0; index < 4; ++index)
        ASSERT_TRUE(queue->add(makeEvent("e")));
    queue->flush();
    ASSERT_TRUE(log.waitFor("[RoreDed] Pausing queue consumption for 1.0 seconds due to 1 API failure(s).",
                            std::chrono::seconds(20)));
    bool timedOut = false;
    for (const std::string& line : log.lines())
        timedOut = timedOut || line.starts_with("[RoreDed] Error calling the batch API: The request timed out.");
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(queue->depth(), 4);
    EXPECT_EQ(recordFilesOnDisk(), 4);

    // The upload slot is free again once the failed batch is put back (just after its line): a later flush sends.
    ASSERT_TRUE(drain(*queue, std::chrono::seconds(10)));
    EXPECT_TRUE(log.waitFor("[RoreDed] Completed!"));
}

TEST_F(EventsQueueDelivery, BatchesThatAreTooLargeShrinkUntilEveryEventArrivesOnce)
{
    LogCapture log;
    flushAt = 1000;
    auto queue = makeQueue();
    for (int index = 0; index < 60; ++index) {
        std::string noise;
        for (int part = 0; part < 10; ++part)
            noise += RoreDedUUID::random().toString();
        addNoted(*queue, {{"noise", noise}, {"index", index}});
    }
    // A few compressed events fit.
    server.setBodyLimit(2000);
    ASSERT_TRUE(drain(*queue));
    EXPECT_EQ(receivedUUIDs(server, 2000), sent);
    EXPECT_LE(queue->control().limits().cap, 6);
    EXPECT_TRUE(log.contains("[RoreDed] Queue: HTTP 413, halved batch cap to 25"));
}

// Megabytes of events take a while to encode and send under the sanitizers on a busy machine.
constexpr std::chrono::seconds largeUploadsLimit{120};

TEST_F(EventsQueueDelivery, ABatchCarriesAFewMebibytesOfEventsAndALargerEventGoesAlone)
{
    flushAt = 1000;
    auto queue = makeQueue();
    auto add = [&](size_t bytes) { addNoted(*queue, {{"noise", incompressibleText(bytes)}}); };
    for (int index = 0; index < 3; ++index)
        add(1'500'000);
    add(maximumBatchBytes + 100'000);
    add(100);
    add(100);
    ASSERT_TRUE(drain(*queue, largeUploadsLimit));
    std::vector<std::vector<std::string>> uploads = uploadedUUIDs(server);
    std::vector<size_t> eventsPerUpload;
    std::vector<std::string> received;
    for (const std::vector<std::string>& upload : uploads) {
        eventsPerUpload.push_back(upload.size());
        received.insert(received.end(), upload.begin(), upload.end());
    }
    EXPECT_EQ(received, sent);
    // Two events of 1.5 MB fill a batch; the third waits for the next, which the large one does not join.
    EXPECT_EQ(eventsPerUpload, (std::vector<size_t>{2, 1, 1, 2}));
}

TEST_F(EventsQueueDelivery, ATooLargeAnswerHalvesBatchesThatTheirBytesAlreadyBound)
{
    LogCapture log;
    flushAt = 1000;
    auto queue = makeQueue();
    for (int index = 0; index < 5; ++index)
        addNoted(*queue, {{"noise", incompressibleText(1'000'000 + index)}});
    // Two compressed events fit, the four that fill a batch do not.
    constexpr size_t bodyLimit = 1'500'000;
    server.setBodyLimit(bodyLimit);
    queue->flush();
    // Halved from the batch that was sent, not from the cap on records. (Flushes wait for the answer: one asked for
    // before it would still send a batch of the old size.)
    ASSERT_TRUE(log.waitFor("[RoreDed] Queue: HTTP 413, halved batch cap to 2", largeUploadsLimit));
    ASSERT_TRUE(drain(*queue, largeUploadsLimit));
    EXPECT_EQ(receivedUUIDs(server, bodyLimit), sent);
    std::vector<std::vector<std::string>> attempts = uploadedUUIDs(server);
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.front().size(), 4u);
    EXPECT_EQ(queue->control().limits().cap, 2);
}

TEST_F(EventsQueueDelivery, StoredEventsDecodeOnlyWithANameAndADistinctId)
{
    auto endpoint = QueueEndpoints::batch(std::make_shared<RoreDedApi>(std::make_shared<RoreDedConfig>("token")));
    auto decode = [&](const std::string& text) { return endpoint.decode(RoreDedData(text.begin(), text.end())); };
    EXPECT_FALSE(decode(R"({"distinct_id":"d"})"));
    EXPECT_FALSE(decode(R"({"event":"e"})"));
    EXPECT_FALSE(decode(R"([{"event":"e","distinct_id":"d"}])"));
    EXPECT_FALSE(decode("not json"));
    std::optional<RoreDedEventRecord> event = decode(R"({"event":"e","properties":{"distinct_id":"d"}})");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)->distinctId, "d");
    EXPECT_EQ(endpoint.describe(makeEvent("Application Opened")), "event 'Application Opened'");
    // The key is no hexadecimal word, so no random identifier of the stored event can hold it.
    auto opaque = makeEvent("e", {{"unwritable", RoreDedOpaque{"Widget", std::make_shared<int>(1)}}});
    std::optional<RoreDedData> stored = endpoint.encode(opaque);
    ASSERT_TRUE(stored) << "unserialisable properties are dropped, the event is kept";
    EXPECT_EQ(std::string(stored->begin(), stored->end()).find("unwritable"), std::string::npos);
}

TEST_F(EventsQueueDelivery, EndpointSettingsAreReadOnceWhenTheQueueIsMade)
{
    flushAt = 2;
    auto queue = makeQueue();
    config->flushAt = 1;
    EXPECT_EQ(queue->control().limits().flushAt, 2);
}

TEST_F(EventsQueueDelivery, AFullDiskRefusesNewEventsAndDeliversEveryStoredOne)
{
#if defined(__SANITIZE_ADDRESS__)
    // The child is forked from a process whose server threads may hold the sanitizer allocator's locks, and can
    // then wait on them forever; the normal build runs this test.
    GTEST_SKIP() << "forking this multithreaded process is not safe under AddressSanitizer";
#endif
    // The whole storage lives on a small volume of its own, in a child process.
    std::optional<std::string> report = runWithSmallVolume(dataHome.path(), 256, false, [] {}, [&] {
        LogCapture log;
        flushAt = 1'000'000;
        auto queue = makeQueue();
        std::vector<std::string> stored;
        for (int index = 0; index < 5000; ++index) {
            auto event = makeEvent("Image Converted", {{"padding", std::string(2000, 'p')}});
            if (queue->add(event))
                stored.push_back(event->uuid.toString());
        }
        bool refused = stored.size() < 5000;
        bool said = false;
        for (const std::string& line : log.lines())
            said = said || line == "[RoreDed] Could not write file No space left on device";
        bool drained = drain(*queue);
        std::string summary = std::to_string(refused) + std::to_string(said) + std::to_string(drained);
        for (const std::string& uuid : stored)
            summary += " " + uuid;
        return summary;
    });
    if (!report)
        GTEST_SKIP() << "this machine does not allow a private small volume";
    // The server lives in this process: what it recorded is only here.
    EXPECT_EQ(report->substr(0, 3), "111");
    std::string expected;
    for (const std::string& uuid : receivedUUIDs(server))
        expected += " " + uuid;
    EXPECT_GT(expected.size(), 30 * 37u) << "some events were stored before the disk was full";
    EXPECT_EQ(report->substr(3), expected);
}

} // namespace

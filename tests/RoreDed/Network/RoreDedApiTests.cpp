/*
 * Drives the upload client against local test servers and compares what arrived on the wire, what
 * the completion callback received and what was logged. A test builds a configuration, usually
 * trusting the server's own certificate authority, scripts redirects where it needs them, sends a
 * call and waits for its completion before reading the recorded requests. That order matters
 * because completion normally comes on another thread, and the recorded list is complete only
 * after it. The later tests change the conditions around the same batch call: redirects, caller
 * headers, a failing compressor, plain HTTP and old TLS.
 */
#include "RoreDed/Network/RoreDedApi.h"

#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Utils/RoreDedDates.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/Awaited.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/Http/RawSocketServer.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// The timestamp is fixed so that its text on the wire can be compared with a literal, while each
// event gets a fresh UUID and two events stay distinguishable.
std::shared_ptr<RoreDedEvent> makeEvent(const std::string& name, const std::string& distinctId = "user-1")
{
    return std::make_shared<RoreDedEvent>(name, distinctId, RoreDedProperties{{"plan", "pro"}, {"count", 3}},
                                          RoreDedDate(std::chrono::milliseconds(1717000000123)), RoreDedUUID::v7());
}

// Turns the callback call into a blocking one. If no completion arrives the test is marked as
// failed and an empty result comes back, so the caller's checks still run on a valid object.
RoreDedUploadInfo uploadBatch(const RoreDedApi& api, const RoreDedApi::Events& events)
{
    Awaited<RoreDedUploadInfo> info;
    api.batch(events, [&](const RoreDedUploadInfo& result) { info.set(result); });
    std::optional<RoreDedUploadInfo> result = info.wait();
    EXPECT_TRUE(result) << "the batch never completed";
    return result.value_or(RoreDedUploadInfo{});
}

// Parses the recorded body directly even for gzipped requests, since the test server records it
// already unpacked. A body that is no JSON object fails the test and yields an empty object
// instead of ending it.
RoreDedProperties bodyObject(const RecordedRequest& request)
{
    std::optional<RoreDedProperties> body = fromJSONData(request.body);
    EXPECT_TRUE(body) << request.body;
    return body.value_or(RoreDedProperties{});
}

} // namespace

TEST(RoreDedApi, BatchCarriesTheEventsTheSessionHeadersAndAGzippedBody)
{
    LogCapture log;
    HttpsTestServer server;
    // A clock that stands still makes sent_at predictable: 1717171717171 ms after the epoch is
    // 2024-05-31T16:08:37.171Z, the literal expected below.
    auto clock = std::make_shared<roreded::ManualClock>(RoreDedDate(std::chrono::milliseconds(1717171717171)));
    RoreDedApi api(configForServer(server), clock);
    auto first = makeEvent("Application Opened");
    auto second = makeEvent("Image Converted", "user-2");

    // Atomic because the callback writes it on the session's thread while the test thread reads
    // it. The write comes before info.set, so it is visible once the wait has ended.
    std::atomic<bool> onDelegateQueue{false};
    Awaited<RoreDedUploadInfo> info;
    api.batch({first, second}, [&](const RoreDedUploadInfo& result) {
        onDelegateQueue = api.session().isDelegateThread();
        info.set(result);
    });
    std::optional<RoreDedUploadInfo> result = info.wait();
    // Stops the test here, because the checks that follow dereference the result.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->statusCode, 200);
    EXPECT_FALSE(result->error);
    EXPECT_FALSE(result->retryAfter);
    EXPECT_TRUE(onDelegateQueue);
    EXPECT_TRUE(log.contains("[RoreDed] batch sent successfully."));

    // An assertion and not an expectation, as the next line indexes the first request.
    ASSERT_EQ(server.requestCount(), 1u);
    RecordedRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/batch");
    EXPECT_TRUE(request.query.empty());
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.header("User-Agent"), "roreded-ios/3.82.0");
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    // A header set both on the session and on the request could go out twice; the value checks
    // above would not show that.
    EXPECT_EQ(request.headerCount("Content-Type"), 1u);

    RoreDedProperties body = bodyObject(request);
    // Exactly api_key, sent_at and batch. An extra top-level field fails here even when these
    // three are right.
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body["api_key"], RoreDedValue("phc_test_token"));
    EXPECT_EQ(body["sent_at"], RoreDedValue("2024-05-31T16:08:37.171Z"));
    const RoreDedArray* batch = body["batch"].getIf<RoreDedArray>();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 2u);
    // The events must keep the order in which they were passed, so element 0 is compared with
    // first and element 1 with second.
    for (size_t index = 0; index < 2; ++index) {
        const auto& event = index == 0 ? first : second;
        const RoreDedProperties* wire = (*batch)[index].getIf<RoreDedProperties>();
        ASSERT_TRUE(wire);
        EXPECT_EQ(wire->at("event"), RoreDedValue(event->event));
        EXPECT_EQ(wire->at("distinct_id"), RoreDedValue(event->distinctId));
        EXPECT_EQ(wire->at("uuid"), RoreDedValue(event->uuid.toString()));
        // Derived from the fixed event time 1717000000123 ms; the last three digits must survive
        // as .123. It differs from sent_at, so swapping the event time and the send time would be
        // noticed.
        EXPECT_EQ(wire->at("timestamp"), RoreDedValue("2024-05-29T16:26:40.123Z"));
        EXPECT_EQ(wire->at("properties"), RoreDedValue(event->properties));
        // In a batch the token stands once at the top level. Snapshots do the opposite and repeat
        // it in each element.
        EXPECT_FALSE(wire->contains("api_key"));
    }
}

// No events does not mean no request: the client sends the envelope with an empty list and does
// not complete early.
TEST(RoreDedApi, AnEmptyBatchStillSendsAnEmptyList)
{
    HttpsTestServer server;
    RoreDedApi api(configForServer(server));
    uploadBatch(api, {});
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(bodyObject(server.requests()[0])["batch"], RoreDedValue(RoreDedArray{}));
}

TEST(RoreDedApi, EndpointPathsJoinTheHostPathCollapseSlashesAndReplaceTheQuery)
{
    struct Case {
        std::string host;
        std::string path;
        RoreDedQueryItems query;
        std::string expected;
    };
    // In the third case the trailing slash of /ingest/ and the leading one of /batch become a
    // single slash, and in the fourth the double slash inside the host's path collapses too. The
    // fifth loses the host's own query but keeps the trailing slash of /s/. The last keeps the
    // capitals and the port of the host as given, and encodes the space as %20 and the ampersand
    // as %26, so the value cannot split into two parameters.
    for (const Case& each : std::vector<Case>{
             {"https://h.example", "/batch", {}, "https://h.example/batch"},
             {"https://h.example/", "/batch", {}, "https://h.example/batch"},
             {"https://h.example/ingest/", "/batch", {}, "https://h.example/ingest/batch"},
             {"https://h.example/a//b", "/flags", {{"v", "2"}}, "https://h.example/a/b/flags?v=2"},
             {"https://h.example/x?drop=me", "/s/", {}, "https://h.example/x/s/"},
             {"https://H.Example:8443", "/i/v1/logs", {{"token", "a b&c"}}, "https://H.Example:8443/i/v1/logs?token=a%20b%26c"},
         }) {
        RoreDedApi api(std::make_shared<RoreDedConfig>("token", each.host));
        EXPECT_EQ(api.endpointURL(each.path, each.query), each.expected) << each.host;
    }
    // Without a scheme the text is a relative reference, so no endpoint can be built and the
    // result is empty.
    RoreDedApi relative(std::make_shared<RoreDedConfig>("token", "ingest.example"));
    EXPECT_FALSE(relative.endpointURL("/batch"));
}

TEST(RoreDedApi, AHostThatCannotCarryAnEndpointCompletesAtOnceWithNothing)
{
    LogCapture log;
    RoreDedApi api(std::make_shared<RoreDedConfig>("token", "ingest.example"));
    // A plain optional is enough here, without waiting: the callback has to run before batch
    // returns, and the assertion right after the call checks just that.
    std::optional<RoreDedUploadInfo> info;
    api.batch({makeEvent("e")}, [&](const RoreDedUploadInfo& result) { info = result; });
    ASSERT_TRUE(info) << "completes on the caller's thread";
    // Neither a status nor an error is set. That sets this outcome apart from a failed transfer,
    // which carries an error.
    EXPECT_FALSE(info->statusCode);
    EXPECT_FALSE(info->error);
    EXPECT_TRUE(log.contains("[RoreDed] Malformed batch URL error."));
}

TEST(RoreDedApi, SnapshotsCarryTheProjectTokenInEveryElement)
{
    HttpsTestServer server;
    RoreDedApi api(configForServer(server));
    // Kept in a variable because the client writes the token into the shared event object itself,
    // which is checked after the upload.
    auto event = makeEvent("$snapshot");
    Awaited<RoreDedUploadInfo> info;
    api.snapshot({event, makeEvent("$snapshot")}, [&](const RoreDedUploadInfo& result) { info.set(result); });
    ASSERT_TRUE(info.wait());
    EXPECT_EQ(event->apiKey, "phc_test_token");
    RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.path, "/s/");
    // The body of a snapshot upload is a bare array, so the helper that expects a JSON object
    // cannot read it.
    std::optional<RoreDedValue> body = parseJSONValue(request.body);
    ASSERT_TRUE(body && body->is<RoreDedArray>());
    ASSERT_EQ(body->getIf<RoreDedArray>()->size(), 2u);
    for (const RoreDedValue& element : *body->getIf<RoreDedArray>())
        EXPECT_EQ(element.getIf<RoreDedProperties>()->at("api_key"), RoreDedValue("phc_test_token"));
}

TEST(RoreDedApi, LogsAndPushSubscriptionsGoToTheirPathsWithTheirBodies)
{
    HttpsTestServer server;
    RoreDedApi api(configForServer(server));
    // Each call is waited for before the next one starts. Sent together they could arrive in any
    // order, and the checks below identify the requests by their index.
    Awaited<bool> logs, subscribe, unsubscribe;
    api.logs({{"resourceLogs", RoreDedArray{}}}, [&](const RoreDedUploadInfo&) { logs.set(true); });
    ASSERT_TRUE(logs.wait());
    api.pushSubscription("d", "t0k", "app", std::nullopt, [&](const RoreDedUploadInfo&) { subscribe.set(true); });
    ASSERT_TRUE(subscribe.wait());
    api.deletePushSubscription("d", "t0k", "app", std::nullopt, [&](const RoreDedUploadInfo&) { unsubscribe.set(true); });
    ASSERT_TRUE(unsubscribe.wait());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/i/v1/logs");
    // The logs call carries its token in the query, and its payload goes out exactly as passed in.
    EXPECT_EQ(requests[0].query, (std::vector<std::pair<std::string, std::string>>{{"token", "phc_test_token"}}));
    EXPECT_EQ(bodyObject(requests[0]), (RoreDedProperties{{"resourceLogs", RoreDedArray{}}}));
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[2].method, "DELETE");
    // Subscribing and unsubscribing share path and body, so the method is the single difference
    // between them.
    for (size_t index : {1, 2}) {
        EXPECT_EQ(requests[index].path, "/api/push_subscriptions/");
        // Comparing the whole object also proves that the absent fourth argument adds no field,
        // not even a null one.
        EXPECT_EQ(bodyObject(requests[index]),
                  (RoreDedProperties{{"api_key", "phc_test_token"}, {"distinct_id", "d"}, {"device_token", "t0k"},
                                     {"platform", "ios"}, {"app_id", "app"}}));
    }
}

TEST(RoreDedApi, CustomHeadersReachOnlyTheConfiguredHostAndNeverReplaceTheClientsOwn)
{
    HttpsTestServer configured, other;
    auto config = configForServer(configured);
    // One header of the caller's own, and three that collide with those the client sets. The
    // lower-case content-type checks that names are matched without regard to case.
    config->requestHeaders = std::map<std::string, std::string>{
        {"X-Token", "secret"}, {"content-type", "text/plain"}, {"Content-Encoding", "br"}, {"User-Agent", "mine"}};
    // The other server is the same machine under another host name, which the certificate also carries.
    std::string otherHost = "https://localhost:" + std::to_string(other.port());
    // Queued answers are used up in order: the first upload is sent to the other host and the
    // second back to the same one. Swapping the two uploads below would break the expectations.
    configured.queueAnswer("/batch", {307, "", "text/plain", {{"Location", otherHost + "/moved"}}});
    configured.queueAnswer("/batch", {307, "", "text/plain", {{"Location", configured.baseUrl() + "/same"}}});
    RoreDedApi api(config);

    RoreDedUploadInfo crossHost = uploadBatch(api, {makeEvent("e")});
    EXPECT_EQ(crossHost.statusCode, 200);
    RoreDedUploadInfo sameHost = uploadBatch(api, {makeEvent("e")});
    EXPECT_EQ(sameHost.statusCode, 200);

    auto first = configured.requests();
    // Two uploads to /batch plus the redirected /same; the fourth request went to the other
    // server.
    ASSERT_EQ(first.size(), 3u);
    for (const RecordedRequest& request : first) {
        EXPECT_EQ(request.header("X-Token"), "secret") << request.path;
        EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(request.header("User-Agent"), "roreded-ios/3.82.0");
    }
    EXPECT_EQ(first[2].path, "/same");
    EXPECT_EQ(first[2].header("Content-Encoding"), "gzip") << "a 307 repeats the body as it was";
    ASSERT_EQ(other.requestCount(), 1u);
    RecordedRequest moved = other.requests()[0];
    EXPECT_EQ(moved.path, "/moved");
    EXPECT_EQ(moved.method, "POST");
    // The caller's header is dropped once the host changes, while the client's own headers and the
    // body go along.
    EXPECT_FALSE(moved.header("X-Token"));
    EXPECT_EQ(moved.header("User-Agent"), "roreded-ios/3.82.0");
    EXPECT_EQ(bodyObject(moved)["api_key"], RoreDedValue("phc_test_token"));
}

TEST(RoreDedApi, CredentialsFollowARedirectOnlyWhereItKeepsTheSchemeHostAndPort)
{
    // The two flags span the four combinations of host and port, so each can be seen to matter on
    // its own. The scheme stays https in this test.
    struct Case {
        const char* name;
        bool otherHost;
        bool otherPort;
    };
    for (const Case& each : {Case{"the same host and port", false, false}, Case{"another port of the host", false, true},
                             Case{"another host on the port", true, false}, Case{"another host and port", true, true}}) {
        SCOPED_TRACE(each.name);
        // Fresh servers for each case keep the recorded requests of one case out of the next.
        HttpsTestServer configured, other;
        // localhost is this machine under another host name, which the certificate also carries.
        const std::string location = std::string("https://") + (each.otherHost ? "localhost" : "127.0.0.1") + ":"
            + std::to_string((each.otherPort ? other : configured).port()) + "/moved";
        configured.queueAnswer("/batch", {307, "", "text/plain", {{"Location", location}}});
        auto config = configForServer(configured);
        config->requestHeaders = std::map<std::string, std::string>{{"X-Token", "secret"}};
        // Headers also come from the session configuration here, because they take another way
        // into the request than requestHeaders and must follow the same rule.
        config->urlSessionConfiguration->additionalHeaders = {{"Authorization", "Bearer key"}, {"X-App", "1"}};
        RoreDedUploadInfo info = uploadBatch(RoreDedApi(config), {makeEvent("e")});
        EXPECT_EQ(info.statusCode, 200);
        // The redirected request lands on either server depending on the port. Appending the other
        // server's list after the configured one's puts the original at index 0 and the redirected
        // request at index 1 in each case.
        std::vector<RecordedRequest> requests = configured.requests();
        for (const RecordedRequest& request : other.requests())
            requests.push_back(request);
        ASSERT_EQ(requests.size(), 2u);
        const RecordedRequest& first = requests[0];
        const RecordedRequest& moved = requests[1];
        EXPECT_EQ(moved.path, "/moved");
        // True for the first case alone. Another port on the same host already counts as a
        // different place.
        const bool kept = !each.otherHost && !each.otherPort;
        // X-App is no usual credential, yet it is treated as one: a header given by the caller may
        // hold a secret under whatever name.
        for (const char* credential : {"X-Token", "Authorization", "X-App"}) {
            EXPECT_TRUE(first.header(credential)) << credential;
            EXPECT_EQ(moved.header(credential).has_value(), kept) << credential;
        }
        EXPECT_EQ(moved.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(moved.header("Content-Encoding"), "gzip");
        // The compressed body is repeated along with its encoding header, so what arrives can
        // still be unpacked.
        EXPECT_EQ(moved.body, first.body);
    }
}

TEST(RoreDedApi, ACallersSessionConfigurationKeepsItsHeadersButNotTheClientsThree)
{
    HttpsTestServer server;
    auto config = configForServer(server);
    // One header that does not collide and one that does: the first must pass through, the second
    // must lose to the client's own User-Agent.
    config->urlSessionConfiguration->additionalHeaders = {{"X-App", "1"}, {"User-Agent", "app/1"}};
    RoreDedApi api(config);
    uploadBatch(api, {});
    RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.header("X-App"), "1");
    EXPECT_EQ(request.header("User-Agent"), "roreded-ios/3.82.0");
    EXPECT_EQ(config->urlSessionConfiguration->additionalHeaders.size(), 2u) << "the caller's value is not changed";
}

TEST(RoreDedApi, CertificatesAreVerified)
{
    HttpsTestServer server;
    // Built by hand instead of through configForServer, so the test server's authority is not
    // among the trusted ones.
    RoreDedApi api(std::make_shared<RoreDedConfig>("token", server.baseUrl()));
    RoreDedUploadInfo info = uploadBatch(api, {});
    EXPECT_FALSE(info.statusCode);
    ASSERT_TRUE(info.error);
    EXPECT_EQ(info.error->code, RoreDedTransportError::serverCertificateUntrusted);
    // The handshake fails before any HTTP is exchanged, so neither headers nor body have reached
    // the unverified server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(RoreDedApi, ABodyThatCannotBeCompressedGoesOutOncePlainWithTheCustomHeaders)
{
    LogCapture log;
    HttpsTestServer server;
    auto config = configForServer(server);
    config->requestHeaders = std::map<std::string, std::string>{{"X-Token", "secret"}};
    // The third constructor argument takes the place of the compressor. Failing it on purpose is
    // the way to reach the uncompressed path; its message reappears in the log line checked at the
    // end.
    RoreDedApi api(config, roreded::Clock::system(), [](const RoreDedData&) -> RoreDedExpected<RoreDedData, GzipError> {
        return GzipError(-4, "out of memory");
    });
    RoreDedUploadInfo info = uploadBatch(api, {makeEvent("e")});
    EXPECT_EQ(info.statusCode, 200);
    // The fallback replaces the compressed request and does not follow it, so the events arrive
    // once.
    ASSERT_EQ(server.requestCount(), 1u);
    RecordedRequest request = server.requests()[0];
    EXPECT_FALSE(request.header("Content-Encoding"));
    EXPECT_EQ(request.header("X-Token"), "secret");
    // Equal sizes show that the bytes were not packed, independently of the missing header.
    EXPECT_EQ(request.bodyBytesOnWire, request.body.size());
    EXPECT_EQ(bodyObject(request)["api_key"], RoreDedValue("phc_test_token"));
    EXPECT_TRUE(log.contains("[RoreDed] Error gzipping the batch body, sending it uncompressed: out of memory."));
}

TEST(RoreDedApi, ARedirectedUploadRepeatsItsMethodAndBodySoOnlyTheRecordsThemselvesCanBeAccepted)
{
    // Many HTTP clients turn a POST into a bodiless GET after 301, 302 or 303. A page answering
    // that GET with 200 would look like an accepted upload although no event had arrived, so the
    // method and body have to survive all five statuses.
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        HttpsTestServer server;
        // The relative location must be resolved against the address of the first request.
        server.queueAnswer("/batch", ScriptedAnswer(status, "", "text/plain", {{"Location", "/moved/batch"}}));
        RoreDedApi api(configForServer(server));
        RoreDedUploadInfo info = uploadBatch(api, {makeEvent("Image Converted")});
        EXPECT_EQ(info.statusCode, 200);
        ASSERT_EQ(server.requestCount(), 2u);
        RecordedRequest moved = server.requests()[1];
        EXPECT_EQ(moved.method, "POST");
        EXPECT_EQ(moved.path, "/moved/batch");
        EXPECT_EQ(moved.header("Content-Encoding"), "gzip");
        EXPECT_EQ(moved.body, server.requests()[0].body);
    }
}

TEST(RoreDedApi, PlainHttpIsRefusedForTheHostAndForRedirectsAndNothingLeavesInClearText)
{
    LogCapture log;
    RawSocketServer plain(RawSocketServer::Transport::plain);
    HttpsTestServer server;
    // A standing answer applies to each request on the path, unlike a queued one that is used up.
    // The redirect itself arrives over TLS and just its target is plain.
    server.setStandingAnswer("/batch", ScriptedAnswer(302, "", "text/plain", {{"Location", plain.baseUrl() + "/batch"}}));
    struct Case {
        const char* name;
        std::shared_ptr<RoreDedConfig> config;
    };
    // The two ways to clear text: a host configured with http, and an https host that redirects
    // there. Both have to end with the same error code.
    for (const Case& each : {Case{"an http host", std::make_shared<RoreDedConfig>("phc_test_token", plain.baseUrl())},
                             Case{"a redirect from https to http", configForServer(server)}}) {
        SCOPED_TRACE(each.name);
        each.config->requestHeaders = std::map<std::string, std::string>{{"X-Token", "secret"}};
        RoreDedApi api(each.config);
        RoreDedUploadInfo info = uploadBatch(api, {makeEvent("Image Converted")});
        EXPECT_FALSE(info.statusCode) << "no status: the queue keeps the events for a later try";
        ASSERT_TRUE(info.error);
        EXPECT_EQ(info.error->code, RoreDedTransportError::insecureConnectionRefused);
        EXPECT_TRUE(log.contains("[RoreDed] Error calling the batch API: " + info.error->description() + "."));
    }
    // Counting connections is stricter than counting requests: the refusal has to come before the
    // client even connects.
    EXPECT_EQ(plain.connectionCount(), 0u);
}

// OpenSSL reads its configuration when it initialises, so the permissive policy has to be in the
// environment before the process starts. The threadsafe style runs the test program again for the
// death test, and that child inherits the variable.
TEST(RoreDedApi, TlsOlderThanOnePointTwoIsRefusedEvenWhereTheSystemsPolicyWouldAllowIt)
{
    // In a fresh process whose OpenSSL policy allows every protocol version, so only the client's own floor refuses.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* given = std::getenv("OPENSSL_CONF");
    // The child runs this test from its top as well. It finds the policy's name in the variable it
    // inherited and so skips both the setup and the cleanup.
    const bool parent = !given || std::string(given).find("vemblark-permissive-tls") == std::string::npos;
    // The process id in the name keeps test runs going on side by side from overwriting or
    // deleting each other's policy.
    const std::string policy = testing::TempDir() + "vemblark-permissive-tls-" + std::to_string(getpid()) + ".cnf";
    if (parent) {
        std::ofstream(policy) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                                 "[tls]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n";
        setenv("OPENSSL_CONF", policy.c_str(), 1);
    }
    // The child reports through its exit code and stderr, as its variables are out of the parent's
    // reach. Zero means that no status arrived, and the text must also show error -1200, so a
    // failure for some other reason does not pass.
    EXPECT_EXIT(
        {
            RawSocketServer legacy(RawSocketServer::Transport::legacyTls);
            auto config = std::make_shared<RoreDedConfig>("phc_test_token", legacy.baseUrl());
            RoreDedURLSessionConfiguration session;
            session.caBundle = legacy.authorityCertificate();
            config->urlSessionConfiguration = session;
            RoreDedUploadInfo info = uploadBatch(RoreDedApi(config), {makeEvent("Image Converted")});
            std::fprintf(stderr, "status %d error %d\n", static_cast<int>(info.statusCode.value_or(0)),
                         static_cast<int>(info.error ? info.error->code : 0));
            std::exit(info.statusCode ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "status 0 error -1200");
    // Cleanup belongs to the process that wrote the file, and has to wait until the child, which
    // reads it, has ended.
    if (parent) {
        unsetenv("OPENSSL_CONF");
        std::remove(policy.c_str());
    }
}

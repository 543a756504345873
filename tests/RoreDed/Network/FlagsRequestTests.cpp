/*
 * Sends flags requests through a real client to local test servers and checks both the request
 * that arrives and the answer the callback gets. A shared helper turns the callback into a
 * blocking call, so each test can script the server, ask, and then look at the recorded requests,
 * the result and the log. The cases cover the body's fields, one retry after gateway errors and
 * timeouts, and the cap on the size of an answer. Request counts add up over a test, because its
 * calls share one server.
 */
#include "RoreDed/Network/RoreDedApi.h"

#include "RoreDed/Utils/Gzip.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/Awaited.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/Http/RawSocketServer.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

// Turns the callback into a return value by waiting for it. If no result comes, the expectation
// fails but the caller still gets an empty Answer, with neither dictionary nor error, so tests
// assert on the error before they read it.
Answer requestFlags(const RoreDedApi& api, const std::optional<std::string>& anonymousId = std::nullopt,
                    const RoreDedProperties& personProperties = {},
                    const std::optional<std::map<std::string, RoreDedProperties>>& groupProperties = std::nullopt)
{
    Awaited<Answer> answer;
    // The callback writes to a local by reference, which is sound only because this function waits
    // for the answer before it returns.
    api.flags("user-1", anonymousId, std::nullopt, {}, personProperties, groupProperties,
              [&](auto dictionary, auto error) { answer.set({dictionary, error}); });
    std::optional<Answer> result = answer.wait();
    EXPECT_TRUE(result);
    return result.value_or(Answer{});
}

} // namespace

TEST(FlagsRequest, BodyHoldsWhatWasPassedAndNothingEmpty)
{
    HttpsTestServer server;
    // Kept in a variable because the client shares this object: the change made further down has
    // to show in the second request.
    auto config = configForServer(server);
    // Present but empty, which must leave the field out just as an absent value would.
    config->evaluationContexts = std::vector<std::string>{};
    RoreDedApi api(config);
    server.setStandingAnswer("/flags", {200, "{\"featureFlags\":{\"beta\":true}}"});

    // Passes an empty anonymous id, empty person properties and an empty group map, to tell which
    // empty values are dropped and which are sent.
    Answer answer = requestFlags(api, "", {}, std::map<std::string, RoreDedProperties>{});
    EXPECT_EQ(answer.dictionary, (RoreDedProperties{{"featureFlags", RoreDedProperties{{"beta", true}}}}));
    RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.query, (std::vector<std::pair<std::string, std::string>>{{"v", "2"}}));
    EXPECT_FALSE(request.header("Content-Encoding")) << "flags go uncompressed";
    RoreDedProperties body = fromJSONData(request.body).value();
    EXPECT_EQ(body["api_key"], RoreDedValue("phc_test_token"));
    EXPECT_EQ(body["distinct_id"], RoreDedValue("user-1"));
    // The groups are sent even when empty, and so is an empty anonymous id that was passed. Empty
    // person and group properties are left out.
    EXPECT_EQ(body["groups"], RoreDedValue(RoreDedProperties{}));
    EXPECT_EQ(body["$anon_distinct_id"], RoreDedValue(""));
    EXPECT_TRUE(body["timezone"].is<std::string>());
    for (const char* absent : {"$device_id", "person_properties", "group_properties", "evaluation_contexts"})
        EXPECT_FALSE(body.contains(absent)) << absent;

    // Changed after the client was made: the settings are read for each request, not copied once
    // at the start.
    config->evaluationContexts = std::vector<std::string>{"web"};
    requestFlags(api, std::nullopt, {{"email", "a@b.c"}});
    RoreDedProperties second = fromJSONData(server.requests().at(1).body).value();
    EXPECT_EQ(second["person_properties"], RoreDedValue(RoreDedProperties{{"email", "a@b.c"}}));
    EXPECT_EQ(second["evaluation_contexts"], RoreDedValue(RoreDedArray{"web"}));
}

TEST(FlagsRequest, GatewayErrorsAreRetriedOnceOtherStatusesAreNot)
{
    LogCapture log;
    HttpsTestServer server;
    RoreDedApi api(configForServer(server));

    // Queued answers are used up in order, one per request, so the first attempt meets the 502 and
    // its retry the 200.
    server.queueAnswer("/flags", {502, "{}"});
    server.queueAnswer("/flags", {200, "{\"flags\":{}}"});
    Answer retried = requestFlags(api);
    EXPECT_TRUE(retried.dictionary);
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_TRUE(log.contains("[RoreDed] Error calling the flags API: status: 502, body: {}. Retrying in 0.3 seconds (attempt 1/1)."));

    server.queueAnswer("/flags", {503, "{}"});
    Answer refused = requestFlags(api);
    // The count goes from 2 to 3, so the 503 was asked for once and not again.
    EXPECT_EQ(server.requestCount(), 3u);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(std::holds_alternative<InternalRoreDedError>(*refused.error));

    // Two answers are queued because the retry takes one as well. The count then goes from 3 to 5,
    // and the second 504 is what the caller sees.
    server.queueAnswer("/flags", {504, "{}"});
    server.queueAnswer("/flags", {504, "{}"});
    Answer exhausted = requestFlags(api);
    EXPECT_EQ(server.requestCount(), 5u);
    ASSERT_TRUE(exhausted.error);
    EXPECT_TRUE(describe(*exhausted.error).starts_with("Error calling flags API: status: 504, body: {}."));

    // Valid JSON that is not an object is not a failure: the caller gets neither a dictionary nor
    // an error.
    server.queueAnswer("/flags", {200, "[]"});
    Answer array = requestFlags(api);
    EXPECT_FALSE(array.dictionary);
    EXPECT_FALSE(array.error);
}

TEST(FlagsRequest, ATimedOutAttemptIsRetriedAndTheLastTimeoutIsTheAnswer)
{
    RawSocketServer server;
    // The stall has to outlast the idle timeout of 1 second set below; otherwise the attempt would
    // not end by timing out.
    server.setStandingBehaviour(server.stallFor(std::chrono::seconds(5)));
    auto config = std::make_shared<RoreDedConfig>("token", server.baseUrl());
    RoreDedURLSessionConfiguration session;
    // The client has to accept the server's own authority, or the attempt would fail on the
    // certificate before any timeout.
    session.caBundle = server.authorityCertificate();
    session.idleTimeout = std::chrono::seconds(1);
    config->urlSessionConfiguration = session;
    RoreDedApi api(config);

    Answer answer = requestFlags(api);
    // Two connections are the first attempt and its single retry. The caller sees a transport
    // error with the timeout code, not the error used for a refused status.
    EXPECT_EQ(server.connectionCount(), 2u);
    ASSERT_TRUE(answer.error);
    ASSERT_TRUE(std::holds_alternative<RoreDedTransportError>(*answer.error));
    EXPECT_EQ(std::get<RoreDedTransportError>(*answer.error).code, RoreDedTransportError::timedOut);
}

TEST(FlagsRequest, AnAnswerPastItsCapIsAbortedAndReportedCountedAfterDecompression)
{
    // A valid flags document padded far past the cap, as it is and as a small gzip that inflates to it.
    std::string huge = "{\"featureFlags\":{\"beta\":true},\"padding\":\"" + std::string(16 * 1024 * 1024, 'x') + "\"}";
    RoreDedData huged(huge.begin(), huge.end());
    RoreDedData bomb = gzipped(huged).value();
    // Sixteen MiB of one repeated letter shrink to far less than 1 MiB. This keeps the gzip case
    // meaningful: a cap that counted the bytes received would see only a small answer.
    ASSERT_LT(bomb.size(), 1024u * 1024u);
    struct Case {
        const char* name;
        ScriptedAnswer answer;
    };
    const Case cases[] = {
        {"plain", ScriptedAnswer(200, huge)},
        {"gzip", ScriptedAnswer(200, std::string(bomb.begin(), bomb.end()), "application/json",
                                {{"Content-Encoding", "gzip"}})},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Made anew for each case, so a line logged in the plain case cannot satisfy the gzip
        // case.
        LogCapture log;
        HttpsTestServer server;
        server.setStandingAnswer("/flags", each.answer);
        // The remote config call gets the same oversized answer, so one pass checks that both
        // calls obey the cap.
        server.setStandingAnswer("/array/phc_test_token/config", each.answer);
        RoreDedApi api(configForServer(server));
        Answer flags = requestFlags(api);
        EXPECT_FALSE(flags.dictionary);
        ASSERT_TRUE(flags.error);
        ASSERT_TRUE(std::holds_alternative<RoreDedTransportError>(*flags.error));
        RoreDedTransportError error = std::get<RoreDedTransportError>(*flags.error);
        EXPECT_EQ(error.code, RoreDedTransportError::answerTooLarge);
        // The flags call logs the error's full description, while the remote config call below
        // logs only its message. The error from the flags call serves for both texts, as both
        // calls fail in the same way.
        EXPECT_TRUE(log.contains("[RoreDed] Error calling the flags API: " + error.description()));

        Awaited<Answer> config;
        api.remoteConfig([&](auto dictionary, auto error) { config.set({dictionary, error}); });
        std::optional<Answer> remote = config.wait();
        // Checks the wait's result before the error inside it, since the lines below read through
        // the optional.
        ASSERT_TRUE(remote && remote->error);
        EXPECT_FALSE(remote->dictionary);
        EXPECT_TRUE(log.contains("[RoreDed] Error calling the remote config API: " + error.message));
    }
}

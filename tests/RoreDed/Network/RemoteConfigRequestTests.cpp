/*
 * Fetches the remote config through a real client from a local HTTPS server and checks which host
 * is asked, which headers go along and what the caller gets back. To use the service's real host
 * names without leaving the machine, the configuration leads each of them to the test server by
 * connect-to entries, and the server is made with the same names. The recorded Host header then
 * tells which name the client chose.
 */
#include "RoreDed/Network/RoreDedApi.h"

#include "RoreDed/Network/RoreDedServiceHosts.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/Awaited.h"
#include "Support/Http/HttpsTestServer.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

// Used twice: the server is made with these names, and the configuration redirects them. A name
// missing from the redirects would send the request out to the real network.
const std::vector<std::string> serviceHostNames = {"ingest.roreded.com", "us-assets.roreded.com"};

// Waits for the callback and returns its result. When none comes, the test is marked as failed and
// an empty Answer is returned.
Answer fetchRemoteConfig(const RoreDedApi& api)
{
    Awaited<Answer> answer;
    api.remoteConfig([&](auto dictionary, auto error) { answer.set({dictionary, error}); });
    std::optional<Answer> result = answer.wait();
    EXPECT_TRUE(result);
    return result.value_or(Answer{});
}

// A client whose configured host is one of the service's names, with every such name led to the test server.
std::shared_ptr<RoreDedConfig> configReachingServiceHosts(const HttpsTestServer& server, const std::string& host)
{
    auto config = configForServer(host, server.authorityCertificate());
    for (const std::string& name : serviceHostNames)
        config->urlSessionConfiguration->connectTo.push_back(name + ":443:127.0.0.1:" + std::to_string(server.port()));
    // A custom header whose presence or absence shows whether the client passed the configured
    // headers on.
    config->requestHeaders = std::map<std::string, std::string>{{"X-Token", "secret"}};
    return config;
}

} // namespace

TEST(RemoteConfigRequest, TheIngestionHostFetchesFromItsAssetsHostWithoutCustomHeaders)
{
    LogCapture log;
    HttpsTestServer server(serviceHostNames);
    server.setStandingAnswer("/array/phc_test_token/config", {200, "{\"surveys\":false}"});
    // The host is exactly the ingestion constant, which is what makes the client switch to the
    // assets host.
    RoreDedApi api(configReachingServiceHosts(server, RoreDedServiceHosts::usIngestion));

    Answer answer = fetchRemoteConfig(api);
    EXPECT_EQ(answer.dictionary, (RoreDedProperties{{"surveys", false}}));
    EXPECT_FALSE(answer.error);
    RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Host"), "us-assets.roreded.com");
    // The custom headers were configured for the ingestion host, so they must not go along to a
    // different one.
    EXPECT_FALSE(request.header("X-Token"));
    EXPECT_TRUE(log.contains("[RoreDed] Remote config called successfully."));
}

TEST(RemoteConfigRequest, AnyOtherHostTextIsUsedItselfAndGetsTheCustomHeaders)
{
    HttpsTestServer server(serviceHostNames);
    // One trailing slash makes the text differ from the constant, so no switch to the assets host
    // takes place. The slash is not doubled in the path either, as the recorded request shows.
    RoreDedApi api(configReachingServiceHosts(server, std::string(RoreDedServiceHosts::usIngestion) + "/"));
    // The result is ignored, as no answer is scripted here and only the recorded request matters.
    fetchRemoteConfig(api);
    RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.path, "/array/phc_test_token/config");
    EXPECT_EQ(request.header("Host"), "ingest.roreded.com");
    EXPECT_EQ(request.header("X-Token"), "secret");
}

TEST(RemoteConfigRequest, AnswersBecomeADictionaryNothingOrAnError)
{
    HttpsTestServer server;
    RoreDedApi api(configForServer(server));
    const std::string path = "/array/phc_test_token/config";

    // Readable JSON that is not an object gives neither a dictionary nor an error, so a caller has
    // to expect both to be empty.
    server.queueAnswer(path, {200, "[]"});
    Answer array = fetchRemoteConfig(api);
    EXPECT_FALSE(array.dictionary);
    EXPECT_FALSE(array.error);

    // A successful status with an unreadable body is an error of its own kind, distinct from the
    // one for a refused status below.
    server.queueAnswer(path, {200, "not json", "text/plain"});
    Answer unreadable = fetchRemoteConfig(api);
    EXPECT_FALSE(unreadable.dictionary);
    ASSERT_TRUE(unreadable.error);
    EXPECT_TRUE(std::holds_alternative<RoreDedJSONParseError>(*unreadable.error));

    server.queueAnswer(path, {500, "{\"detail\":\"down\"}"});
    Answer refused = fetchRemoteConfig(api);
    ASSERT_TRUE(refused.error);
    ASSERT_TRUE(std::holds_alternative<InternalRoreDedError>(*refused.error));
    // Only the start is compared, up to the opening bracket. It must carry the status and the
    // server's body, here 500 and the detail text.
    EXPECT_TRUE(describe(*refused.error)
                    .starts_with("Error calling the remote config API: status: 500, body: {\"detail\":\"down\"}. ("));
}

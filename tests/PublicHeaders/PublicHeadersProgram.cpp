// A host program built only against the installed copy of the analytics client's and the crash reporter's public
// headers. It declares names of its own as common as the libraries' words in the global namespace before including
// every public header, so it compiles only while those headers declare none of these names there (and include none
// of the libraries' internal headers), and defines functions under names the client uses inside, which the client
// must never call. Its tests then give the client, through those headers alone, what a platform would give it
// elsewhere (the application's facts and lifecycle, the library's name, the session, the start notification, the
// user's responses to notifications, the device token, the screens detected) and check what a loopback server
// receives.
#include "RoreDed/Support/Awaited.h"
#include "Support/EnvironmentOverride.h"
#include "Support/Http/HttpsTestServer.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

template <typename Value>
class Result {
public:
    explicit Result(Value value) : m_value(value) {}
    Value value() const { return m_value; }

private:
    Value m_value;
};
struct Error {
    std::string message;
};
using Value = double;
template <typename Element>
using Queue = std::vector<Element>;
struct Storage {
    std::string folder;
};
using Clock = std::chrono::steady_clock;
enum class Status { ok, failed };
struct Options {
    bool verbose = false;
};
struct Config {
    std::string name;
};
struct Logger {
    void log(const std::string& line) const { std::puts(line.c_str()); }
};
using SystemClock = std::chrono::system_clock;
struct ManualClock {};
struct MainLoop {};
struct MainLoopTimer {};
using RuntimeTask = int;
struct Timer {};
struct Task {};
struct Event {};
struct Callback {};
struct Token {};
struct Session {};
struct Context {};
struct Properties {};
struct Date {};
struct Duration {};
struct UUID {};
struct URL {};
struct Level {};
struct Severity {};
struct State {};
struct Mutex {};
struct File {};
struct Folder {};
struct PrivateFolder {};
struct Path {};
struct Data {};
struct Bytes {};
struct Report {};
struct Frame {};
struct Image {};
struct Thread {};
struct Signal {};
struct Request {};
struct Response {};
struct Headers {};
struct Endpoint {};
struct Connection {};
struct Record {};
struct Integration {};
struct Flag {};
struct SerialQueue {};
struct NotificationCenter {};
struct StorageKey {};
struct Gzip {};
struct FileErrorCode {};
using runGuarded = int;
using fileErrorDomain = int;
using utf8SequenceLength = int;
using replacingInvalidUTF8 = int;
using appendRepairedUTF8 = int;
using reportUnserializableProperty = int;
using integrationTypeName = int;
using personProfilesFromRawValue = int;
using logSeverityName = int;
using logSeverityFromName = int;
using logSeverityFromRawValue = int;
using otlpSeverityNumber = int;
using isUnixNanoText = int;
using defaultInAppIncludes = int;
using surveyResponseTypeFromRawValue = int;
using displaySurveyRatingTypeFromRawValue = int;
using displaySurveyTextContentTypeFromRawValue = int;
using allLogSeverities = int;
using eventMaximumNestingDepth = int;
using maximumJSONNestingDepth = int;
int description = 0;

// Functions of the host's own under names the client uses inside: the client must keep calling its own.
std::atomic<int> hostFunctionCalls{0};
bool isValidUTF8(std::string_view text)
{
    ++hostFunctionCalls;
    return !text.empty();
}
std::string osVersionString()
{
    ++hostFunctionCalls;
    return "the host's own";
}

#include "EveryPublicHeader.h"

namespace {

constexpr const char* hostIdentifier = "org.example.publichost";

// The process-wide client as a host sets it up: its own application facts, its own server, lifecycle capture on and
// uploads only when the host flushes or its application stops being active.
class PublicHostProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        RoreDedApplicationInfo facts;
        facts.name = "Public Host";
        facts.version = "2.5.0";
        facts.build = "250";
        facts.identifier = hostIdentifier;
        RoreDedApplicationInfo::setCurrent(facts);
    }
    void TearDown() override
    {
        RoreDedSDK::shared().close();
        setRoreDedSdkName(roreDediOSSdkName);
        RoreDedApplicationInfo::setCurrent({});
    }

    // `projectToken` names the folder the events wait in.
    std::shared_ptr<RoreDedConfig> hostConfig(const std::string& projectToken = "phc_public_host") const
    {
        auto config = std::make_shared<RoreDedConfig>(projectToken, server.baseUrl());
        RoreDedURLSessionConfiguration session;
        session.caBundle = server.authorityCertificate();
        config->urlSessionConfiguration = session;
        config->flushAt = 1000;
        config->disableQueueTimerForTesting = true;
        config->disableReachabilityForTesting = true;
        config->disableRemoteConfigForTesting = true;
        config->preloadFeatureFlags = false;
        return config;
    }

    // The first item that `find` picks out of the requests the server has received, waiting for more while there is
    // none; null when none came in time. With `flushing`, the client is asked to flush before each wait, since a
    // flush asked for while one runs is dropped.
    template <typename Find>
    nlohmann::json awaitReceived(Find find, bool flushing) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            size_t seen = server.requestCount();
            for (const RecordedRequest& request : server.requests())
                if (nlohmann::json found = find(request); !found.is_null())
                    return found;
            if (std::chrono::steady_clock::now() > deadline)
                return nullptr;
            if (flushing)
                RoreDedSDK::shared().flush();
            server.waitForRequests(seen + 1, std::chrono::milliseconds(flushing ? 200 : 1000));
        }
    }

    // The events of a batch upload.
    static nlohmann::json batchEvents(const RecordedRequest& request)
    {
        return nlohmann::json::parse(request.body)["batch"];
    }

    // The event of that name the server received.
    nlohmann::json awaitEvent(const std::string& name, bool flushing = true) const
    {
        return awaitReceived([&name](const RecordedRequest& request) -> nlohmann::json {
            if (request.path != "/batch")
                return nullptr;
            for (const nlohmann::json& event : batchEvents(request))
                if (event["event"] == name)
                    return event;
            return nullptr;
        }, flushing);
    }

    // The attributes, as texts, of the log record with that body the server received.
    nlohmann::json awaitLogAttributes(const std::string& body, bool flushing = true) const
    {
        return awaitReceived([&body](const RecordedRequest& request) -> nlohmann::json {
            if (request.path != "/i/v1/logs")
                return nullptr;
            nlohmann::json document = nlohmann::json::parse(request.body);
            for (const nlohmann::json& record : document["resourceLogs"][0]["scopeLogs"][0]["logRecords"]) {
                if (record["body"]["stringValue"] != body)
                    continue;
                nlohmann::json attributes = nlohmann::json::object();
                for (const nlohmann::json& attribute : record["attributes"])
                    if (attribute["value"].contains("stringValue"))
                        attributes[attribute["key"].get<std::string>()] = attribute["value"]["stringValue"];
                return attributes;
            }
            return nullptr;
        }, flushing);
    }

    TemporaryDirectory dataHome;
    EnvironmentOverride dataHomeOverride{"XDG_DATA_HOME", dataHome.path().c_str()};
    HttpsTestServer server;
};

TEST_F(PublicHostProgram, TheHostsFactsAndLibraryNameReachTheServerAfterTheAnnouncedStart)
{
    setRoreDedSdkName("roreded-public-host");
    Awaited<bool> started;
    std::shared_ptr<RegistrationToken> observation
        = RoreDedSDK::addObserver(RoreDedSDK::didStartNotification, [&] { started.set(true); });

    RoreDedSDK& client = RoreDedSDK::shared();
    client.setup(hostConfig());
    ASSERT_TRUE(started.wait(std::chrono::seconds(10)));
    client.capture("host event");

    nlohmann::json event = awaitEvent("host event");
    ASSERT_FALSE(event.is_null());
    const nlohmann::json& properties = event["properties"];
    EXPECT_EQ(properties["$app_name"], "Public Host");
    EXPECT_EQ(properties["$app_version"], "2.5.0");
    EXPECT_EQ(properties["$app_build"], 250);
    EXPECT_EQ(properties["$app_namespace"], hostIdentifier);
    EXPECT_EQ(properties["$lib"], "roreded-public-host");
    EXPECT_EQ(properties["$lib_version"], roreDedVersion());
    EXPECT_TRUE(std::filesystem::is_directory(dataHome / hostIdentifier));
    EXPECT_FALSE(std::filesystem::exists(dataHome / "com.roreded.client"));
}

// Each way a host reports its application leaving the user's attention uploads what waits, moves the session to the
// background (as the logs' application state shows) and ends the application's opened spell.
TEST_F(PublicHostProgram, LeavingTheApplicationUploadsAndMovesTheSessionToTheBackground)
{
    struct Leaving {
        const char* name;
        void (ApplicationLifecyclePublisher::*report)() const;
    };
    const Leaving leavings[] = {
        {"resigning active", &ApplicationLifecyclePublisher::applicationDidResignActive},
        {"entering the background", &ApplicationLifecyclePublisher::applicationDidEnterBackground},
        {"terminating", &ApplicationLifecyclePublisher::applicationWillTerminate},
    };
    ApplicationLifecyclePublisher& lifecycle = ApplicationLifecyclePublisher::shared();
    RoreDedSDK& client = RoreDedSDK::shared();
    ASSERT_EQ(client.sessionManager(), RoreDedSessionManager::shared());
    size_t rows = 0;
    for (const Leaving& leaving : leavings) {
        SCOPED_TRACE(leaving.name);
        // Set up afresh for each way, on a folder of its own: a flush asked for while an earlier one is still under
        // way (in this client or in a closed one on the same folder) is dropped, and the client's own must meet none.
        client.setup(hostConfig("phc_public_host_" + std::to_string(rows)));
        lifecycle.applicationDidFinishLaunching();
        lifecycle.applicationDidBecomeActive();
        EXPECT_FALSE(RoreDedSessionManager::shared()->isAppInBackgroundSnapshot());
        client.captureLog(std::string("active before ") + leaving.name);
        client.capture(std::string("before ") + leaving.name);

        (lifecycle.*leaving.report)();
        EXPECT_TRUE(RoreDedSessionManager::shared()->isAppInBackgroundSnapshot());
        // Uploaded by the client on its own: nothing here asks it to flush.
        const bool flushing = false;
        EXPECT_FALSE(awaitEvent(std::string("before ") + leaving.name, flushing).is_null());
        EXPECT_EQ(awaitLogAttributes(std::string("active before ") + leaving.name, flushing)["app.state"],
                  "foreground");
        client.captureLog(std::string("after ") + leaving.name);
        EXPECT_EQ(awaitLogAttributes(std::string("after ") + leaving.name)["app.state"], "background");

        // Batches go in the order their events were queued: once the last has arrived, so has every earlier one.
        client.capture(std::string("after ") + leaving.name);
        ASSERT_FALSE(awaitEvent(std::string("after ") + leaving.name).is_null());
        ++rows;
        size_t opened = 0;
        size_t backgrounded = 0;
        for (const RecordedRequest& request : server.requests())
            if (request.path == "/batch")
                for (const nlohmann::json& event : batchEvents(request)) {
                    opened += event["event"] == "Application Opened";
                    backgrounded += event["event"] == "Application Backgrounded";
                }
        EXPECT_EQ(opened, rows);
        EXPECT_EQ(backgrounded, rows);
        client.close();
    }
}

TEST_F(PublicHostProgram, ASessionIdSetThroughTheSharedSessionManagerReachesTheServer)
{
    RoreDedSDK& client = RoreDedSDK::shared();
    client.setup(hostConfig());
    RoreDedSessionManager::shared()->setSessionId("host-session");
    EXPECT_EQ(client.getSessionId(), "host-session");
    client.capture("in the host's session");
    EXPECT_EQ(awaitEvent("in the host's session")["properties"]["$session_id"], "host-session");
}

// The host stands in for the platform's notification service: the user's opening of a push notification, delivered
// to the notification centre, reaches the server as an open, and the host's completion handler runs.
TEST_F(PublicHostProgram, ANotificationResponseTheHostDeliversReachesTheServerAsAnOpen)
{
    RoreDedSDK::shared().setup(hostConfig());
    // The process-wide client skips an open of the same invocation within five minutes: each run has its own.
    static int runs = 0;
    const std::string invocation = "host-invocation-" + std::to_string(++runs);
    RoreDedNotificationResponse response;
    response.request.identifier = "host-delivery";
    response.request.trigger = RoreDedNotificationTrigger::push;
    response.request.content.title = "New presets";
    response.request.content.body = "Three presets for the web";
    response.request.content.userInfo
        = {{"roreded", RoreDedValue(RoreDedProperties{{"invocation_id", RoreDedValue(invocation)}})}};
    response.actionIdentifier = RoreDedNotificationResponse::defaultActionIdentifier;
    bool completed = false;
    EXPECT_TRUE(RoreDedNotificationCenter::current().deliverResponse(response, [&] { completed = true; }));
    EXPECT_TRUE(completed);

    nlohmann::json event = awaitEvent("$push_notification_opened");
    ASSERT_FALSE(event.is_null());
    EXPECT_EQ(event["properties"]["$notification_title"], "New presets");
    EXPECT_EQ(event["properties"]["$notification_body"], "Three presets for the web");
    EXPECT_EQ(event["properties"]["$notification_invocation_id"], invocation);
}

// The host stands in for the platform's push service and tells the application of its device token on the main
// loop, as a platform tells an application's delegate: the client subscribes the token for the current person.
TEST_F(PublicHostProgram, ADeviceTokenTheHostReportsIsSubscribedOnTheServer)
{
    RoreDedSDK& client = RoreDedSDK::shared();
    client.setup(hostConfig());
    roreded::MainLoop::shared()->post([] {
        RoreDedApplication::shared().didFailToRegisterForRemoteNotifications("no distributor yet");
        RoreDedApplication::shared().didRegisterForRemoteNotifications({0x0a, 0xff, 0x10});
    });

    nlohmann::json subscription = awaitReceived([](const RecordedRequest& request) -> nlohmann::json {
        if (request.path != "/api/push_subscriptions/" || request.method != "POST")
            return nullptr;
        return nlohmann::json::parse(request.body);
    }, false);
    ASSERT_FALSE(subscription.is_null());
    EXPECT_EQ(subscription["device_token"], "0aff10");
    EXPECT_EQ(subscription["distinct_id"], client.getDistinctId());
    EXPECT_EQ(subscription["app_id"], hostIdentifier);
}

// The host stands in for screen detection: a screen it detects is announced to its subscribers and reaches the
// server as a screen view.
TEST_F(PublicHostProgram, AScreenTheHostDetectsReachesTheServerAsAScreenView)
{
    RoreDedSDK::shared().setup(hostConfig());
    ApplicationScreenViewPublisher& screens = ApplicationScreenViewPublisher::shared();
    std::vector<std::string> announced;
    std::shared_ptr<RegistrationToken> subscription
        = screens.onScreenView.subscribe([&](const std::string& name) { announced.push_back(name); });
    EXPECT_TRUE(screens.reportDetectedScreen("Presets"));
    EXPECT_EQ(announced, std::vector<std::string>{"Presets"});

    nlohmann::json event = awaitEvent("$screen");
    ASSERT_FALSE(event.is_null());
    EXPECT_EQ(event["properties"]["$screen_name"], "Presets");
}

TEST_F(PublicHostProgram, TheClientCallsNoneOfTheHostsFunctionsNamedLikeItsOwn)
{
    RoreDedSDK& client = RoreDedSDK::shared();
    client.setup(hostConfig());
    client.capture("named like the client's", RoreDedProperties{{"text", RoreDedValue("caf\xc3\xa9")}});
    nlohmann::json event = awaitEvent("named like the client's");
    ASSERT_FALSE(event.is_null());
    EXPECT_EQ(event["properties"]["text"], "caf\xc3\xa9");
    EXPECT_NE(event["properties"]["$os_version"], "the host's own");
    EXPECT_EQ(hostFunctionCalls.load(), 0);
}

// The host's own names keep meaning what it declared them to mean next to the libraries' declarations.
TEST(PublicHeadersProgram, TheHostsOwnNamesKeepTheirMeaning)
{
    Result<Value> result(Value(2.5));
    Queue<Error> errors{Error{"none"}};
    Config ownConfig{"host"};
    Storage storage{"/tmp"};
    Options options;
    Status status = options.verbose ? Status::failed : Status::ok;
    Clock::time_point started = Clock::now();

    auto config = std::make_shared<RoreDedConfig>("phc_public_headers", "https://127.0.0.1:9");
    config->flushAt = 5;
    config->errorTrackingConfig().autoCapture = false;
    RoreDedSDK& client = RoreDedSDK::shared();
    RDCrashReporterConfig reporterConfig = RDCrashReporterConfig::defaultConfiguration();

    bool fine = result.value() == 2.5 && errors.size() == 1 && !ownConfig.name.empty() && !storage.folder.empty()
        && status == Status::ok && description == 0 && Clock::now() >= started && config->flushAt == 5
        && !client.isEnabled() && reporterConfig.maxReportBytes() > 0;
    EXPECT_TRUE(fine);
    if (fine)
        Logger().log("The public headers kept to themselves.");
}

} // namespace

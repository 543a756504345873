// Error auto-capture across real crashes: a child process arms the crash reporter through its client and dies on
// a null write; the next client over the same folders sends that crash to a real server and purges the report.
// Children whose clients fetch a real remote configuration from their own loopback server show the service's
// switch adding and removing the integration, and a child traced as by a debugger shows the reporter left unarmed.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"
#include "RDCrashReporter/Source/Reader/RDCrashReport.h"
#include "Support/ForkedChild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

// The sanitizers would stop the deliberate fault first, and end the child by exiting instead of by the signal.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"; }

namespace {

std::shared_ptr<RoreDedConfig> autoCaptureConfig(std::shared_ptr<RoreDedConfig> config)
{
    config = quietened(std::move(config));
    config->errorTrackingConfig().autoCapture = true;
    return config;
}

// The same, saying what it does.
std::shared_ptr<RoreDedConfig> talkativeAutoCaptureConfig(std::shared_ptr<RoreDedConfig> config)
{
    config = autoCaptureConfig(std::move(config));
    config->debug = true;
    return config;
}

const RoreDedProperties& object(const RoreDedValue& value) { return *value.getIf<RoreDedProperties>(); }
const RoreDedArray& array(const RoreDedValue& value) { return *value.getIf<RoreDedArray>(); }

// Each test forks its children before its own process makes a client: a client's threads do not survive a fork.
// A child that hangs is ended after this long.
constexpr std::chrono::seconds childLimit{60};

constexpr const char* integrationType = "RoreDedErrorTrackingAutoCaptureIntegration";

std::string diagnostic(const std::string& message) { return "[RoreDed] " + message; }
std::string integrationDiagnostic(const std::string& what)
{
    return diagnostic(std::string("Integration ") + integrationType + " " + what);
}

bool listsAutoCapture(const RoreDedSDK& client)
{
    std::vector<std::shared_ptr<RoreDedIntegration>> integrations = client.installedIntegrations();
    return std::any_of(integrations.begin(), integrations.end(),
                       [](const auto& integration) { return integration->typeName() == integrationType; });
}

// One line of a child's findings, for the test to compare.
void tell(int reportDescriptor, const std::string& finding)
{
    std::string line = finding + "\n";
    EXPECT_EQ(write(reportDescriptor, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Runs in a forked child only: never returns. The undefined-behaviour check would end it before the fault does.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void crashOnANullWrite()
{
    *static_cast<volatile int*>(nullptr) = 1;
    _exit(0);
}

// Runs in the forked child only: never returns.
[[noreturn]] void enableAutoCaptureAndCrash(std::shared_ptr<RoreDedConfig> config)
{
    auto client = RoreDedSDK::with(std::move(config));
    client->identify("crash-user");
    client->addExceptionStep("Opened the crashing file");
    crashOnANullWrite();
}

// A client with auto-capture on whose own loopback server answers its remote configuration with the service's
// error-tracking switch as given, only once the client's set-up is over: the answer meets an integration that has
// already made its install decision, as a slow network's would.
class ClientFetchingSwitch {
public:
    explicit ClientFetchingSwitch(bool autocaptureExceptions)
    {
        std::shared_future<void> setUpOver = m_setUpOver.get_future().share();
        std::string body = std::string(R"({"errorTracking":{"autocaptureExceptions":)")
            + (autocaptureExceptions ? "true" : "false") + "}}";
        m_server.setHandler([setUpOver, body](const RecordedRequest& request) {
            if (request.path != "/array/phc_test_token/config")
                return ScriptedAnswer();
            setUpOver.wait();
            return ScriptedAnswer(200, body);
        });
        auto config = talkativeAutoCaptureConfig(configForServer(m_server));
        config->disableRemoteConfigForTesting = false;
        client = RoreDedSDK::with(std::move(config));
        m_setUpOver.set_value();
    }

    std::shared_ptr<RoreDedSDK> client;

private:
    std::promise<void> m_setUpOver;
    HttpsTestServer m_server;
};

class RoreDedErrorTrackingAutoCaptureIntegrationTests : public FacadeEnvironment {
protected:
    std::optional<std::filesystem::path> crashReportIn(const std::filesystem::path& folder) const
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".rdcrash")
                return entry.path();
        return std::nullopt;
    }
    bool anyCrashReportIn(const std::filesystem::path& folder) const { return crashReportIn(folder).has_value(); }

    // The event context the client had written into the pending report's custom data.
    std::optional<RoreDedProperties> crashTimeContext() const
    {
        std::optional<std::filesystem::path> path = crashReportIn(dataHome.path());
        if (!path)
            return std::nullopt;
        std::ifstream file(*path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        RDCrashResult<RDCrashReport> report = RDCrashReport::initWithData(bytes);
        if (!report || !report.value().customData())
            return std::nullopt;
        return fromJSONData(*report.value().customData());
    }

    // A crash of a run before: a child that arms the reporter through its client as "crash-user" and dies.
    void leaveACrashReport()
    {
        ForkedChildResult crashed = runInForkedChild(
            [](int) {
                enableAutoCaptureAndCrash(
                    autoCaptureConfig(std::make_shared<RoreDedConfig>("phc_test_token", "https://127.0.0.1:9")));
            },
            childLimit);
        ASSERT_TRUE(WIFSIGNALED(crashed.status)) << "status " << crashed.status;
        EXPECT_EQ(WTERMSIG(crashed.status), SIGSEGV);
        ASSERT_TRUE(anyCrashReportIn(dataHome.path()));
    }

    // The "$exception" events of earlier runs' crashes that a client launched now sends (beside what those runs
    // left in the shared queue).
    std::vector<RoreDedProperties> crashesSentAtNextLaunch()
    {
        HttpsTestServer server;
        auto client = RoreDedSDK::with(autoCaptureConfig(configForServer(server)));
        client->flush();
        EXPECT_TRUE(server.waitForRequests(1));
        std::vector<RoreDedProperties> crashes;
        if (server.requestCount() == 0)
            return crashes;
        RoreDedProperties body = fromJSONData(server.requests().front().body).value();
        for (const RoreDedValue& sent : array(body["batch"]))
            if (object(sent).at("event") == RoreDedValue("$exception"))
                crashes.push_back(object(sent));
        return crashes;
    }
};

TEST_F(RoreDedErrorTrackingAutoCaptureIntegrationTests, ACrashOfThePreviousRunArrivesAsOneFatalExceptionAndIsPurged)
{
    leaveACrashReport();

    // The crashed run's own "$identify" waits in the shared queue beside it.
    std::vector<RoreDedProperties> crashes = crashesSentAtNextLaunch();
    EXPECT_FALSE(anyCrashReportIn(dataHome.path()));
    ASSERT_EQ(crashes.size(), 1u);
    const RoreDedProperties& event = crashes[0];
    EXPECT_EQ(event.at("distinct_id"), RoreDedValue("crash-user"));
    const RoreDedProperties& properties = object(event.at("properties"));
    EXPECT_EQ(properties.at("$exception_level"), RoreDedValue("fatal"));
    const RoreDedArray& exceptions = array(properties.at("$exception_list"));
    ASSERT_EQ(exceptions.size(), 1u);
    const RoreDedProperties& crash = object(exceptions[0]);
    EXPECT_EQ(crash.at("type"), RoreDedValue("SIGSEGV"));
    const RoreDedProperties& signal
        = object(object(object(crash.at("mechanism")).at("meta")).at("signal"));
    EXPECT_EQ(signal.at("code"), RoreDedValue("SEGV_MAPERR"));
    EXPECT_EQ(object(crash.at("mechanism")).at("handled"), RoreDedValue(false));
    EXPECT_FALSE(array(object(crash.at("stacktrace")).at("frames")).empty());
    const RoreDedArray& steps = array(properties.at("$exception_steps"));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(object(steps[0]).at("$message"), RoreDedValue("Opened the crashing file"));
}

// A run that finds the service's switch off in its cached configuration leaves the reporter alone; when this run's
// fetch turns the switch on, the integration is added and arms the reporter, whose report then carries the context.
TEST_F(RoreDedErrorTrackingAutoCaptureIntegrationTests, AFetchedSwitchOnAddsTheIntegrationThatACachedSwitchOffSkipped)
{
    ForkedChildResult cachingOff = runInForkedChild([](int report) {
        LogCapture log;
        ClientFetchingSwitch run(false);
        tell(report, log.waitFor(integrationDiagnostic("removed")) ? "switched off" : "still on");
        _exit(0); // at once, rather than after the server's idle connections time out
    }, childLimit);
    ASSERT_EQ(cachingOff.report, "switched off\n");

    ForkedChildResult switchingOn = runInForkedChild([](int report) {
        LogCapture log;
        ClientFetchingSwitch run(true);
        if (log.contains(integrationDiagnostic("skipped: Disabled in remote config")))
            tell(report, "skipped at set-up");
        if (log.waitFor(integrationDiagnostic("added")))
            tell(report, "added");
        tell(report, listsAutoCapture(*run.client) ? "listed" : "not listed");
        if (log.contains(diagnostic("RDCrashReporter enabled successfully")))
            tell(report, "armed");
        run.client->identify("user-after-switch-on");
        crashOnANullWrite();
    }, childLimit);
    EXPECT_EQ(switchingOn.report, "skipped at set-up\nadded\nlisted\narmed\n");
    ASSERT_TRUE(WIFSIGNALED(switchingOn.status)) << "status " << switchingOn.status;
    EXPECT_EQ(WTERMSIG(switchingOn.status), SIGSEGV);

    std::vector<RoreDedProperties> crashes = crashesSentAtNextLaunch();
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].at("distinct_id"), RoreDedValue("user-after-switch-on"));
}

// A first run arms the reporter; when its fetch turns the service's switch off, the integration is removed and
// stops updating the reporter's custom data, while the reporter stays armed for the rest of the process.
TEST_F(RoreDedErrorTrackingAutoCaptureIntegrationTests, AFetchedSwitchOffRemovesTheIntegrationButTheReporterStaysArmed)
{
    ForkedChildResult switchingOff = runInForkedChild([](int report) {
        LogCapture log;
        ClientFetchingSwitch run(false);
        tell(report, run.client->getDistinctId());
        if (log.contains(integrationDiagnostic("installed"))
            && log.contains(diagnostic("RDCrashReporter enabled successfully")))
            tell(report, "armed at set-up");
        if (log.waitFor(integrationDiagnostic("removed")))
            tell(report, "removed");
        tell(report, listsAutoCapture(*run.client) ? "listed" : "not listed");
        run.client->identify("user-after-removal");
        crashOnANullWrite();
    }, childLimit);
    ASSERT_TRUE(WIFSIGNALED(switchingOff.status)) << "status " << switchingOff.status;
    EXPECT_EQ(WTERMSIG(switchingOff.status), SIGSEGV);
    std::string anonymousId = switchingOff.report.substr(0, switchingOff.report.find('\n'));
    EXPECT_FALSE(anonymousId.empty());
    EXPECT_EQ(switchingOff.report, anonymousId + "\narmed at set-up\nremoved\nnot listed\n");

    // The armed reporter wrote the crash, with the identity of before the removal: the one taken after it never
    // reached the report.
    std::optional<RoreDedProperties> context = crashTimeContext();
    ASSERT_TRUE(context);
    EXPECT_EQ((*context)["distinct_id"], RoreDedValue(anonymousId));
}

// Under a debugger (a tracer of the process) the previous run's report is still processed and queued, but the
// reporter is not armed: the crash goes to the debugger and leaves no report.
TEST_F(RoreDedErrorTrackingAutoCaptureIntegrationTests, UnderADebuggerThePendingReportIsSentButTheReporterStaysUnarmed)
{
    leaveACrashReport();

    ForkedChildResult traced = runInTracedChild([](int report) {
        LogCapture log;
        auto client = RoreDedSDK::with(
            talkativeAutoCaptureConfig(std::make_shared<RoreDedConfig>("phc_test_token", "https://127.0.0.1:9")));
        for (const char* message : {"Found pending crash report, processing...", "Crash report processed and captured",
                                    "Crash handler is disabled because a debugger is attached. Crashes will be caught "
                                    "by the debugger instead.",
                                    "RDCrashReporter enabled successfully"})
            if (log.contains(diagnostic(message)))
                tell(report, message);
        crashOnANullWrite();
    }, childLimit);
    EXPECT_EQ(traced.report, "Found pending crash report, processing...\nCrash report processed and captured\n"
                             "Crash handler is disabled because a debugger is attached. Crashes will be caught by the "
                             "debugger instead.\n");
    ASSERT_TRUE(WIFSIGNALED(traced.status)) << "status " << traced.status;
    EXPECT_EQ(WTERMSIG(traced.status), SIGSEGV);
    EXPECT_FALSE(anyCrashReportIn(dataHome.path()));

    // The traced run queued the earlier crash; this launch sends it.
    std::vector<RoreDedProperties> crashes = crashesSentAtNextLaunch();
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].at("distinct_id"), RoreDedValue("crash-user"));
}

} // namespace

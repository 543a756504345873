// Error auto-capture across a real crash: a child process arms the crash reporter through its client and dies on
// a null write; the next client over the same folders sends that crash to a real server and purges the report.
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Utils/JSONUtils.h"
#include "RoreDed/Support/ApiTestSetup.h"
#include "RoreDed/Support/FacadeEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

// The sanitizers would stop the deliberate fault first, and end the child by exiting instead of by the signal.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"; }

namespace {

class RoreDedErrorTrackingAutoCaptureIntegrationTests : public FacadeEnvironment {
protected:
    static std::shared_ptr<RoreDedConfig> autoCaptureConfig(std::shared_ptr<RoreDedConfig> config)
    {
        config = quietConfig(std::move(config));
        config->errorTrackingConfig().autoCapture = true;
        return config;
    }

    bool anyCrashReportIn(const std::filesystem::path& folder) const
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".rdcrash")
                return true;
        return false;
    }
};

// Runs in the forked child only: never returns. The undefined-behaviour check would end it before the fault does.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void enableAutoCaptureAndCrash(std::shared_ptr<RoreDedConfig> config)
{
    auto client = RoreDedSDK::with(std::move(config));
    client->identify("crash-user");
    client->addExceptionStep("Opened the crashing file");
    *static_cast<volatile int*>(nullptr) = 1;
    _exit(0);
}

const RoreDedProperties& object(const RoreDedValue& value) { return *value.getIf<RoreDedProperties>(); }
const RoreDedArray& array(const RoreDedValue& value) { return *value.getIf<RoreDedArray>(); }

} // namespace

TEST_F(RoreDedErrorTrackingAutoCaptureIntegrationTests, ACrashOfThePreviousRunArrivesAsOneFatalExceptionAndIsPurged)
{
    // Forked before the test's server starts any thread.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
        enableAutoCaptureAndCrash(autoCaptureConfig(std::make_shared<RoreDedConfig>("phc_test_token", "https://127.0.0.1:9")));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    ASSERT_TRUE(anyCrashReportIn(dataHome.path()));

    HttpsTestServer server;
    auto client = RoreDedSDK::with(autoCaptureConfig(configForServer(server)));
    ASSERT_TRUE(client->isEnabled());
    EXPECT_FALSE(anyCrashReportIn(dataHome.path()));
    client->flush();
    ASSERT_TRUE(server.waitForRequests(1));

    RoreDedProperties body = fromJSONData(server.requests().front().body).value();
    // The crashed run's own "$identify" waits in the shared queue beside it.
    std::vector<RoreDedProperties> crashes;
    for (const RoreDedValue& sent : array(body["batch"]))
        if (object(sent).at("event") == RoreDedValue("$exception"))
            crashes.push_back(object(sent));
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

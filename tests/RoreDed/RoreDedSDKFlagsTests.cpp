// The flag operations of the facade itself: before set-up, while set up, and on a flags object kept past close().
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Compares three states of the flag operations: a client set up from bootstrap flags, one that was
// refused or closed, and a flags object still held after its client closed.
class RoreDedSDKFlagsTests : public FacadeEnvironment {
protected:
    // A client whose flags come from the bootstrap: "beta" on, "colour" the variant "blue", "off" off.
    std::shared_ptr<RoreDedSDK> flaggedClient()
    {
        auto config = quietConfig(std::make_shared<RoreDedConfig>("phc_flags"));
        config->debug = true;
        config->bootstrap = RoreDedBootstrapConfig{};
        config->bootstrap->featureFlags = RoreDedProperties{{"beta", true}, {"colour", "blue"}, {"off", false}};
        // The payload goes in as JSON text and comes out parsed: answers() shows it as
        // {"v":{"limit":3}}, an object and not a string.
        config->bootstrap->featureFlagPayloads = RoreDedProperties{{"beta", R"({"limit":3})"}};
        return RoreDedSDK::with(config);
    }

    // Every read and change of the facade, with what each answers: the answers of a set-up client, or nothing.
    static std::vector<std::string> answers(RoreDedSDK& client)
    {
        // Wraps the value in an object under "v" so that strings, booleans and objects all turn
        // into comparable text; "blue" becomes {"v":"blue"}. An absent value becomes "none" and is
        // not serialised.
        auto shown = [](const std::optional<RoreDedValue>& value) {
            if (!value)
                return std::string("none");
            std::optional<RoreDedData> json = toJSONData(RoreDedProperties{{"v", *value}});
            return std::string(json->begin(), json->end());
        };
        // The false passed to the reads turns off their "$feature_flag_called" event, so the
        // events of one call to answers() are just the two captures further down.
        std::optional<RoreDedFeatureFlagResult> result = client.getFeatureFlagResult("colour", false);
        std::optional<std::vector<RoreDedFeatureFlagResult>> all = client.getAllFeatureFlags();
        client.setPersonPropertiesForFlags(RoreDedProperties{{"plan", "pro"}}, false);
        client.resetPersonPropertiesForFlags(false);
        // Set first and reset straight after, so the caller can check that no group properties
        // remain.
        client.setGroupPropertiesForFlags("company", RoreDedProperties{{"size", 3}}, false);
        client.resetGroupPropertiesForFlags("company", false);
        client.resetGroupPropertiesForFlags(std::nullopt, false);
        client.captureFeatureView("beta");
        client.captureFeatureInteraction("colour", "green");
        // variant() is dereferenced without a check, which works because flaggedClient() gives
        // "colour" a variant. isFeatureEnabled() returns a plain bool, so a client that is not set
        // up shows "disabled" here where the other entries show "none".
        return {result ? *result->variant() : "none",
                shown(client.getFeatureFlag("colour", false)),
                client.isFeatureEnabled("beta", false) ? "enabled" : "disabled",
                shown(client.getFeatureFlagPayload("beta")),
                all ? std::to_string(all->size()) : "none"};
    }

    LogCapture log;
};

TEST_F(RoreDedSDKFlagsTests, EveryFlagOperationIsOnTheFacadeAndAnswersOnlyWhileSetUp)
{
    std::shared_ptr<RoreDedSDK> client = flaggedClient();
    CapturedEvents captured(*client);
    EXPECT_EQ(answers(*client),
              (std::vector<std::string>{"blue", R"({"v":"blue"})", "enabled", R"({"v":{"limit":3}})", "2"}))
        << "the bootstrap keeps only flags that are on";
    EXPECT_EQ(captured.names(), (std::vector<std::string>{"$feature_view", "$feature_interaction"}))
        << "reads told not to report report nothing";
    EXPECT_TRUE(client->featureFlags()->remoteConfig()->groupPropertiesForFlags().empty());
    // Leaves out the second argument, unlike the reads in answers(), so this one read does report.
    client->getFeatureFlag("colour");
    EXPECT_EQ(captured.names().back(), "$feature_flag_called") << "the configuration reports by default";

    std::shared_ptr<RoreDedSDK> refused = RoreDedSDK::with(std::make_shared<RoreDedConfig>(""));
    setDebugLogEnabled(true);
    // Cleared so that the message found below must come from the calls on the refused client, not
    // from earlier set-up.
    log.clear();
    EXPECT_EQ(answers(*refused), (std::vector<std::string>{"none", "none", "disabled", "none", "none"}));
    EXPECT_TRUE(log.contains(std::string("[RoreDed] ") + RoreDedSDK::notSetUpMessage));
    client->close();
}

TEST_F(RoreDedSDKFlagsTests, AReloadWithoutAClientCallsItsCallbackAtOnceOnTheCallersThread)
{
    std::shared_ptr<RoreDedSDK> refused = RoreDedSDK::with(std::make_shared<RoreDedConfig>(""));
    std::shared_ptr<RoreDedSDK> closed = flaggedClient();
    std::shared_ptr<RoreDedFeatureFlags> kept = closed->featureFlags();
    closed->close();
    // Pairs a label for failure messages with one way of asking for a reload. The lambdas capture
    // the pointers above by reference, so the table must not outlive this test body.
    struct Case {
        const char* what;
        std::function<void(std::function<void()>)> reload;
    };
    for (const Case& each : std::vector<Case>{
             {"before set-up", [&](std::function<void()> callback) { refused->reloadFeatureFlags(callback); }},
             {"after close", [&](std::function<void()> callback) { closed->reloadFeatureFlags(callback); }},
             {"on flags kept past close", [&](std::function<void()> callback) { kept->reloadFeatureFlags(callback); }},
         }) {
        // A default thread id equals no running thread, so the comparison right after the call
        // fails if the callback was skipped, postponed or run on another thread.
        std::thread::id calledOn;
        each.reload([&] { calledOn = std::this_thread::get_id(); });
        EXPECT_EQ(calledOn, std::this_thread::get_id()) << each.what;
    }
}

TEST_F(RoreDedSDKFlagsTests, FlagsKeptPastCloseAnswerNothingAndRecordNothing)
{
    std::shared_ptr<RoreDedSDK> client = flaggedClient();
    CapturedEvents captured(*client);
    std::shared_ptr<RoreDedFeatureFlags> kept = client->featureFlags();
    // Proves the flag was on while the client was open, so the false after close() is an effect of
    // closing.
    ASSERT_TRUE(kept->isFeatureEnabled("beta", false));
    std::shared_ptr<RoreDedRemoteConfig> remoteConfig = kept->remoteConfig();
    std::shared_ptr<RoreDedConfig> config = client->config();
    client->close();
    // Read after close(), so whatever closing itself writes belongs to the baseline, and a
    // difference at the end can come only from the calls in between.
    const std::optional<RoreDedValue> storedFlags = RoreDedStorage(*config).getJson(StorageKey::enabledFeatureFlags);

    // These reads keep the default reporting, which sends an event on an open client; the empty
    // capture list below therefore covers them as well as the two explicit captures.
    EXPECT_FALSE(kept->getFeatureFlagResult("beta"));
    EXPECT_FALSE(kept->getFeatureFlag("colour"));
    EXPECT_FALSE(kept->isFeatureEnabled("beta"));
    EXPECT_FALSE(kept->getFeatureFlagPayload("beta"));
    EXPECT_FALSE(kept->getAllFeatureFlags());
    kept->setPersonPropertiesForFlags(RoreDedProperties{{"plan", "pro"}}, false);
    kept->setGroupPropertiesForFlags("company", RoreDedProperties{{"size", 3}}, false);
    kept->captureFeatureView("beta", "on");
    kept->captureFeatureInteraction("colour", "green");
    // Looks at the remote config directly, since the kept flags object answers nothing and could
    // not show whether the properties had been stored.
    EXPECT_TRUE(remoteConfig->personPropertiesForFlags().empty());
    EXPECT_TRUE(remoteConfig->groupPropertiesForFlags().empty());
    EXPECT_TRUE(captured.names().empty());
    // Called on the remote config itself, past the checks of the kept flags object, to show that
    // the stored flags stay untouched on this path too.
    remoteConfig->clearFeatureFlags();
    EXPECT_EQ(RoreDedStorage(*config).getJson(StorageKey::enabledFeatureFlags), storedFlags)
        << "a closed client's flags write no file that a client set up after it would read";
}

TEST_F(RoreDedSDKFlagsTests, ASnapshotGivesItsPersonPropertiesToTheFlagsOnlyWhenItKeepsItsSession)
{
    // Runs both cases with a new client each. With false the hook removes the session, and neither
    // "plan" nor an event is expected; with true "plan" reaches the flags and one event is
    // captured.
    for (const bool keepsSession : {false, true}) {
        std::shared_ptr<RoreDedSDK> client = flaggedClient();
        // The client gives every snapshot its session; a before-send hook may take it away again.
        client->config()->setBeforeSend([keepsSession](std::shared_ptr<RoreDedEvent> event) {
            if (!keepsSession)
                event->properties.erase("$session_id");
            return event;
        });
        CapturedEvents captured(*client);
        client->capture("$snapshot", RoreDedProperties{{"$snapshot_data", RoreDedArray{}}},
                        RoreDedProperties{{"plan", "pro"}});
        EXPECT_EQ(client->featureFlags()->remoteConfig()->personPropertiesForFlags().contains("plan"), keepsSession)
            << keepsSession;
        EXPECT_EQ(captured.names().size(), keepsSession ? 1u : 0u) << keepsSession;
        // Closed within the loop so that the next round starts its own client after this one has
        // ended.
        client->close();
    }
}

} // namespace

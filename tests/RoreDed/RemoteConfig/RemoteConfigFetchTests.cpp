/*
 * Runs the remote configuration object against a scripted server and checks what it fetches,
 * stores, announces and serves. Creating an instance starts the configuration request unless the
 * testing switch is on; depending on the answer, a flags request follows or the stored flags are
 * cleared. Results arrive asynchronously, so tests wait on announcements, on the loaded event or
 * on the server before they check state. Instances made in one test share its storage, which is
 * how a later launch is imitated. Answers, stored values and settings are therefore put in place
 * before the instance that should see them.
 */
#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"

#include "RoreDed/Support/Awaited.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/RemoteConfigEnvironment.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

// Covers three cases: "a" is enabled with a null variant and has a payload, "b" is disabled but
// still carries one, and "c" has a variant and no payload.
const char* newerFlagsAnswer = R"({
  "flags": {
    "a": {"key": "a", "enabled": true, "variant": null, "metadata": {"id": 1, "version": 2, "payload": "{\"x\":1}"}},
    "b": {"key": "b", "enabled": false, "metadata": {"payload": "\"hidden\""}},
    "c": {"key": "c", "enabled": true, "variant": "blue", "reason": {"description": "matched"}}
  },
  "requestId": "req-1", "evaluatedAt": 1700000000000, "minimalFlagCalledEvents": true
})";

class RemoteConfigFetch : public RemoteConfigEnvironment {
protected:
    // An instance whose first loaded configuration is awaited in `loaded`: subscribed while the main loop is held,
    // so that an answer quicker than the subscription is heard.
    std::shared_ptr<RoreDedRemoteConfig> makeWatchedRemoteConfig()
    {
        // The hold lasts until the function returns, which is after the subscription has been
        // made.
        MainLoopHold hold(*mainLoop);
        std::shared_ptr<RoreDedRemoteConfig> remoteConfig = makeRemoteConfig();
        m_loadedToken = remoteConfig->onRemoteConfigLoaded.subscribe([this](const auto& value) { loaded.set(value); });
        return remoteConfig;
    }

    Awaited<std::optional<RoreDedProperties>> loaded;

private:
    // Keeps the subscription's token beyond makeWatchedRemoteConfig; another call of that method
    // replaces it.
    std::shared_ptr<RegistrationToken> m_loadedToken;
};

TEST_F(RemoteConfigFetch, AConfigurationWithFlagsIsStoredAndTheFlagsOfTheNewerAnswerAreLoaded)
{
    server.setStandingAnswer(remoteConfigPath, {200, R"({"hasFeatureFlags": true, "errorTracking": true,
        "push": {"appIds": ["app.one"]}})"});
    server.setStandingAnswer("/flags", {200, newerFlagsAnswer});
    std::shared_ptr<RoreDedRemoteConfig> remoteConfig = makeWatchedRemoteConfig();

    std::optional<RoreDedProperties> flags = flagAnnouncements->waitFor(1).at(0);
    // An enabled flag without a variant becomes true, a disabled one false, and one with a variant
    // becomes the variant's text.
    RoreDedProperties expected{{"a", true}, {"b", false}, {"c", "blue"}};
    EXPECT_EQ(flags, expected);
    EXPECT_EQ(storage->getDictionary(StorageKey::enabledFeatureFlags), expected);
    // The payload of the disabled "b" is dropped. The payload of "a" is stored as text and parsed
    // when the result is read.
    EXPECT_EQ(storage->getDictionary(StorageKey::enabledFeatureFlagPayloads), (RoreDedProperties{{"a", "{\"x\":1}"}}));
    EXPECT_EQ(remoteConfig->getFeatureFlagResult("a")->payload(), RoreDedValue(RoreDedProperties{{"x", 1}}));
    EXPECT_EQ(remoteConfig->lastRequestId(), "req-1");
    EXPECT_EQ(remoteConfig->lastEvaluatedAt(), 1700000000000);
    EXPECT_TRUE(remoteConfig->sendMinimalFlagCalledEvents());
    EXPECT_TRUE(remoteConfig->isAutocaptureExceptionsEnabled());
    EXPECT_TRUE(remoteConfig->hasFetchedRemoteConfig());
    // Stays false although a configuration has now been stored: it tells whether one was there
    // when the instance started.
    EXPECT_FALSE(remoteConfig->hasCachedRemoteConfig());
    EXPECT_EQ(remoteConfig->consumeNewlyRegisterablePushAppIds(), std::set<std::string>{"app.one"});
    // The flags announcement awaited above is a separate event, so the configuration's own event
    // is awaited before its stored copy is read.
    ASSERT_TRUE(loaded.wait());
    EXPECT_TRUE(storage->getDictionary(StorageKey::remoteConfig)->contains("hasFeatureFlags"));

    std::vector<RecordedRequest> requests = server.requests();
    // Exactly one configuration request and then one flags request; the indexes below rely on that
    // order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    RoreDedProperties body = fromJSONData(requests[1].body).value();
    EXPECT_EQ(body["distinct_id"], RoreDedValue(config->storageManager->getDistinctId()));
    EXPECT_EQ(body["$anon_distinct_id"], RoreDedValue(config->storageManager->getAnonymousId()));
    EXPECT_EQ(body["$device_id"], RoreDedValue(config->storageManager->getDeviceId()));
    // The test sets no person properties, so these come from the environment. Empty groups are
    // still sent, as an empty object.
    EXPECT_EQ(body["person_properties"], RoreDedValue(RoreDedProperties{{"$os_name", "Linux"}, {"$app_version", "1.0"}}));
    EXPECT_EQ(body["groups"], RoreDedValue(RoreDedProperties{}));
}

TEST_F(RemoteConfigFetch, AConfigurationAnsweredAfterItsClientClosedIsNotStored)
{
    // Two promises fix the order: the request arrives, the client closes, and only then is the
    // answer let go.
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    server.setHandler([&](const RecordedRequest& request) {
        // The exchange lets one request through this branch, because setting the promise a second
        // time would throw.
        if (request.path == remoteConfigPath && first.exchange(false)) {
            arrived.set_value();
            // Bounded: a test that fails before releasing it must not hold the server for ever.
            released.wait_for(std::chrono::seconds(30));
        }
        return ScriptedAnswer{200, R"({"hasFeatureFlags": false, "errorTracking": true})"};
    });
    std::shared_ptr<RoreDedRemoteConfig> remoteConfig = makeWatchedRemoteConfig();
    // The outcome is kept and asserted later. A failed assertion here would leave the test before
    // the release, with the handler still waiting.
    const bool answering = arrived.get_future().wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    remoteConfig->close();
    release.set_value();
    ASSERT_TRUE(answering) << "the configuration was never asked for";
    ASSERT_TRUE(loaded.wait()) << "the answer was never handled";
    EXPECT_TRUE(remoteConfig->isAutocaptureExceptionsEnabled()) << "the answer still reaches the closed client";
    // Read through a new storage object over the same configuration: the closed client applied the
    // answer in memory but wrote nothing.
    EXPECT_FALSE(RoreDedStorage(*config).getDictionary(StorageKey::remoteConfig));
}

TEST_F(RemoteConfigFetch, HasFeatureFlagsFalseClearsTheFlagsReseedsTheBootstrapAndRequestsNone)
{
    // Leftovers of an earlier answer: a flag, a request id and an evaluation time, which must all
    // go.
    storage->setDictionary(StorageKey::enabledFeatureFlags, {{"old", true}});
    storage->setString(StorageKey::requestId, "req-old");
    storage->setInt(StorageKey::evaluatedAt, 5);
    config->bootstrap = RoreDedBootstrapConfig{std::nullopt, false, RoreDedProperties{{"boot", "on"}}, std::nullopt};
    server.setStandingAnswer(remoteConfigPath, {200, R"({"hasFeatureFlags": false})"});
    auto remoteConfig = makeRemoteConfig();

    notifications->waitFor(2); // the bootstrap flags at creation, then the reseeded ones
    EXPECT_EQ(flagAnnouncements->waitFor(1).back(), (RoreDedProperties{{"boot", "on"}}));
    // The flag details are overwritten with an empty dictionary, whereas the request id and
    // evaluation time lose their files.
    EXPECT_EQ(storage->getDictionary(StorageKey::flags), RoreDedProperties{});
    EXPECT_FALSE(std::filesystem::exists(storage->url(StorageKey::requestId)));
    EXPECT_FALSE(std::filesystem::exists(storage->url(StorageKey::evaluatedAt)));
    // "old" is gone and the bootstrap flag is served in its place, without a flags request.
    EXPECT_EQ(remoteConfig->getFeatureFlags(), (RoreDedProperties{{"boot", "on"}}));
    EXPECT_EQ(server.requestCount(), 1u) << "no flags request";
}

TEST_F(RemoteConfigFetch, ALaunchWithoutNetworkServesTheStoredConfigurationAndFlags)
{
    server.setStandingAnswer(remoteConfigPath, {200, R"({"errorTracking": {"autocaptureExceptions": true}})"});
    // This answer has the other shape, a plain map from key to value in place of entries with
    // enabled and variant.
    server.setStandingAnswer("/flags", {200, R"({"featureFlags": {"beta": "v2"}, "featureFlagPayloads": {}})"});
    auto online = makeRemoteConfig();
    // The first launch must have its flags before the host changes, or the second would have
    // nothing stored to serve.
    flagAnnouncements->waitFor(1);

    // A local port where no server is expected, so the fetch fails without leaving the machine.
    useHost("https://127.0.0.1:1");
    LogCapture log;
    auto offline = makeRemoteConfig();
    EXPECT_EQ(offline->getFeatureFlags(), (RoreDedProperties{{"beta", "v2"}}));
    EXPECT_TRUE(offline->hasCachedRemoteConfig());
    EXPECT_TRUE(offline->isAutocaptureExceptionsEnabled());
    // A failed fetch is still announced, with no flags, so that waiting callers are not left
    // hanging.
    EXPECT_EQ(flagAnnouncements->waitFor(1).at(0), std::nullopt);
    EXPECT_TRUE(log.contains("[RoreDed] Remote config response is missing, skipping loading flags"));
    // True after a failed attempt as well, so it says that the fetch has ended, not that it
    // succeeded. The stored flags stay as they were.
    EXPECT_TRUE(offline->hasFetchedRemoteConfig());
    EXPECT_EQ(offline->getFeatureFlags(), (RoreDedProperties{{"beta", "v2"}}));
    EXPECT_TRUE(offline->getRemoteConfig()->contains("errorTracking"));
}

TEST_F(RemoteConfigFetch, AHostWithATrailingSlashOrAPathJoinsTheConfigurationPathWithOneSlash)
{
    for (const char* suffix : {"/", "/base/", "/base"}) {
        useHost(server.baseUrl() + suffix);
        RoreDedApi api(config);
        std::string url = api.remoteConfigURL();
        EXPECT_EQ(url.find("//", url.find("://") + 3), std::string::npos) << url;
        EXPECT_TRUE(url.ends_with("/array/phc_test_token/config")) << url;
    }
    // The loop checks the text of the URL; this part checks that the server receives the same path
    // as for a host without the slash.
    useHost(server.baseUrl() + "/");
    auto remoteConfig = makeRemoteConfig();
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests().at(0).path, remoteConfigPath);
}

TEST_F(RemoteConfigFetch, TheTestingSwitchFetchesNothingButAppliesTheStoredConfiguration)
{
    // The linked flag "rec" has a stored variant, which is enough to make session replay active.
    storage->setDictionary(StorageKey::remoteConfig,
                           {{"sessionRecording", RoreDedProperties{{"endpoint", "/replay/"}, {"linkedFlag", "rec"}}}});
    storage->setDictionary(StorageKey::enabledFeatureFlags, {{"rec", "variant"}});
    config->disableRemoteConfigForTesting = true;
    std::vector<std::string> reported;
    // The callback collects the keys reported while the stored configuration is applied; the
    // linked flag must be reported once.
    auto remoteConfig = makeRemoteConfig([&](const std::string& key, const auto&) { reported.push_back(key); });

    // Creating the instance writes the stored endpoint into the shared config object.
    EXPECT_EQ(config->snapshotEndpoint, "/replay/");
    EXPECT_TRUE(remoteConfig->isSessionReplayFlagActive());
    EXPECT_TRUE(remoteConfig->isSessionReplayLinkedFlagConfigured());
    EXPECT_EQ(reported, std::vector<std::string>{"rec"});
    EXPECT_FALSE(remoteConfig->hasFetchedRemoteConfig());
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RemoteConfigFetch, BootstrapKeepsTrueAndVariantFlagsAndTheirPayloadsOnly)
{
    LogCapture log;
    config->disableRemoteConfigForTesting = true;
    // Of the six flags "a" and "d" remain: false, the empty text, the number and the array are
    // dropped.
    config->bootstrap = RoreDedBootstrapConfig{
        std::nullopt, false,
        RoreDedProperties{{"a", true}, {"b", false}, {"c", ""}, {"d", "blue"}, {"e", 3}, {"f", RoreDedArray{1}}},
        RoreDedProperties{{"a", "pa"}, {"b", "pb"}, {"e", "pe"}, {"z", "pz"}}};
    storage->setDictionary(StorageKey::enabledFeatureFlags, {{"stored", true}});
    auto remoteConfig = makeRemoteConfig();

    EXPECT_EQ(remoteConfig->getFeatureFlags(), (RoreDedProperties{{"a", true}, {"d", "blue"}}));
    // A payload needs a kept flag: "b" and "e" were dropped and "z" has no flag, so "pa" alone is
    // stored. The earlier "stored" flag is replaced, not merged.
    EXPECT_EQ(storage->getDictionary(StorageKey::enabledFeatureFlagPayloads), (RoreDedProperties{{"a", "pa"}}));
    // The message names just the values of a wrong type; "b" and "c" have permitted types and are
    // not listed.
    EXPECT_TRUE(log.contains("[RoreDed] Bootstrap featureFlags values for [e, f] are not a Bool or String and were "
                             "ignored. Use a Bool for boolean flags or a String for multivariate flags."));
    EXPECT_TRUE(remoteConfig->getBootstrapCallMetadata("a")->usedBootstrapValue);
    // A dropped bootstrap flag has no bootstrap metadata either, so its calls are not marked as
    // bootstrapped.
    EXPECT_FALSE(remoteConfig->getBootstrapCallMetadata("b"));
}

// One launch: the stored configuration, the fetched one, and the instance once the fetch has been applied.
struct Launch {
    std::shared_ptr<RoreDedRemoteConfig> remoteConfig;
    bool autocaptureAtCreation = false;
};

TEST_F(RemoteConfigFetch, FetchedSettingsSwitchExceptionCaptureAndPushIdentifiersKeyByKey)
{
    config->preloadFeatureFlags = false;
    // Each launch is a new instance over the same storage, so the configuration fetched by one
    // launch is the stored one of the next.
    auto launch = [&](const std::string& fetched) {
        server.setStandingAnswer(remoteConfigPath, {200, fetched});
        Launch result;
        Awaited<bool> loaded;
        std::shared_ptr<RegistrationToken> token;
        {
            // With the loop held, the switch is read before the fetched answer can change it. The
            // scope must end before the wait below, which needs the loop to deliver the event.
            MainLoopHold hold(*mainLoop);
            result.remoteConfig = makeRemoteConfig();
            result.autocaptureAtCreation = result.remoteConfig->isAutocaptureExceptionsEnabled();
            token = result.remoteConfig->onRemoteConfigLoaded.subscribe([&](const auto&) { loaded.set(true); });
        }
        EXPECT_TRUE(loaded.wait()) << fetched;
        return result;
    };

    EXPECT_TRUE(launch(R"({"errorTracking": true, "push": {"appIds": ["a", "b"]}})")
                    .remoteConfig->isAutocaptureExceptionsEnabled());
    // The first launch stored the plain true. Here the object form with the text "yes" does not
    // count as true, so the switch stays off.
    Launch stringSwitch = launch(R"({"errorTracking": {"autocaptureExceptions": "yes"}})");
    EXPECT_FALSE(stringSwitch.autocaptureAtCreation) << "a stored Boolean is not applied at creation";
    EXPECT_FALSE(stringSwitch.remoteConfig->isAutocaptureExceptionsEnabled());
    // In the object form a stored true is applied at creation, which gives the next launch a
    // switch that is already on.
    storage->setDictionary(StorageKey::remoteConfig,
                           {{"errorTracking", RoreDedProperties{{"autocaptureExceptions", true}}}});
    Launch textSwitch = launch(R"({"errorTracking": "on"})");
    EXPECT_TRUE(textSwitch.autocaptureAtCreation);
    EXPECT_TRUE(textSwitch.remoteConfig->isAutocaptureExceptionsEnabled()) << "a text leaves the switch as it is";

    Launch unmarked = launch(R"({"push": {"appIds": ["a", "b"]}})");
    // Nothing has been marked yet, so both ids are new. Consuming them empties the set, and a
    // second call returns nothing.
    EXPECT_EQ(unmarked.remoteConfig->consumeNewlyRegisterablePushAppIds(), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(unmarked.remoteConfig->consumeNewlyRegisterablePushAppIds().empty());
    // Marking records "a" and "b" as known. The next launch brings "b" and "c", so "c" alone is
    // offered.
    unmarked.remoteConfig->markPushAppIdsMigrated();
    Launch marked = launch(R"({"push": {"appIds": ["b", "c"]}})");
    EXPECT_EQ(marked.remoteConfig->consumeNewlyRegisterablePushAppIds(), std::set<std::string>{"c"});
    Launch withoutPush = launch(R"({})");
    // Without a push section the ids are absent, which is different from an empty set.
    EXPECT_EQ(withoutPush.remoteConfig->getPushAppIds(), std::nullopt);
    EXPECT_TRUE(withoutPush.remoteConfig->consumeNewlyRegisterablePushAppIds().empty());
}

} // namespace

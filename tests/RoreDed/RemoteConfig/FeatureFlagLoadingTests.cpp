#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"

#include "RoreDed/Support/Awaited.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/RemoteConfigEnvironment.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <gtest/gtest.h>

namespace {

using Flags = std::optional<RoreDedProperties>;

// Flag loads asked for by the test only: no remote configuration fetch, no preload.
class FeatureFlagLoading : public RemoteConfigEnvironment {
protected:
    void SetUp() override
    {
        RemoteConfigEnvironment::SetUp();
        config->disableRemoteConfigForTesting = true;
    }

    Flags reload(RoreDedRemoteConfig& remoteConfig)
    {
        Awaited<Flags> result;
        remoteConfig.reloadFeatureFlags([&](const Flags& flags) { result.set(flags); });
        std::optional<Flags> flags = result.wait();
        EXPECT_TRUE(flags) << "the callback was not called";
        return flags.value_or(std::nullopt);
    }
};

} // namespace

TEST_F(FeatureFlagLoading, ReloadsDuringASlowAnswerMakeOneFollowUpWithTheLatestIdentityAndCallEveryCallbackOnce)
{
    std::mutex mutex;
    std::condition_variable released;
    bool firstArrived = false;
    bool answerFirst = false;
    std::atomic<int> answered{0};
    server.setHandler([&](const RecordedRequest& request) {
        RoreDedProperties body = fromJSONData(request.body).value_or(RoreDedProperties{});
        if (answered++ == 0) {
            std::unique_lock lock(mutex);
            firstArrived = true;
            released.notify_all();
            released.wait(lock, [&] { return answerFirst; });
        }
        return ScriptedAnswer{200, R"({"featureFlags": {"for": )" + body["distinct_id"].toJson()->dump()
                                       + R"(}, "featureFlagPayloads": {}})"};
    });
    auto remoteConfig = makeRemoteConfig();
    std::mutex callsMutex;
    std::condition_variable called;
    std::vector<std::pair<int, Flags>> calls;
    auto callback = [&](int number) {
        return [&, number](const Flags& flags) {
            std::lock_guard lock(callsMutex);
            calls.emplace_back(number, flags);
            called.notify_all();
        };
    };
    remoteConfig->reloadFeatureFlags(callback(0));
    {
        // The server records a request once it is answered; the handler says when the first one is in.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(15), [&] { return firstArrived; }));
    }
    remoteConfig->reloadFeatureFlags(callback(1));
    remoteConfig->reloadFeatureFlags(callback(2));
    config->storageManager->setDistinctId("third-caller");
    remoteConfig->reloadFeatureFlags(callback(3));
    {
        std::lock_guard lock(mutex);
        answerFirst = true;
    }
    released.notify_all();

    std::unique_lock lock(callsMutex);
    ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(15), [&] { return calls.size() >= 4; }));
    EXPECT_EQ(server.requestCount(), 2u);
    ASSERT_EQ(calls.size(), 4u);
    RoreDedProperties followUp{{"for", "third-caller"}};
    EXPECT_EQ(calls[0].first, 0);
    EXPECT_NE(calls[0].second, followUp);
    for (int number = 1; number <= 3; ++number) {
        EXPECT_EQ(calls[number].first, number);
        EXPECT_EQ(calls[number].second, followUp);
    }
}

TEST_F(FeatureFlagLoading, ABadGatewayIsRetriedAsConfiguredWhileAServerErrorIsNot)
{
    server.queueAnswer("/flags", {502, "{}"});
    server.queueAnswer("/flags", {200, R"({"featureFlags": {"x": true}, "featureFlagPayloads": {}})"});
    auto remoteConfig = makeRemoteConfig();
    EXPECT_EQ(reload(*remoteConfig), (RoreDedProperties{{"x", true}}));
    EXPECT_EQ(server.requestCount(), 2u);

    server.queueAnswer("/flags", {500, "{}"});
    EXPECT_EQ(reload(*remoteConfig), std::nullopt);
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(remoteConfig->getFeatureFlags(), (RoreDedProperties{{"x", true}}));
}

TEST_F(FeatureFlagLoading, AQuotaLimitedAnswerServesTheCachedFlagsAndTouchesNoFile)
{
    storage->setDictionary(StorageKey::enabledFeatureFlags, {{"kept", "v"}});
    storage->setString(StorageKey::requestId, "req-kept");
    storage->setBool(StorageKey::minimalFlagCalledEvents, true);
    server.setStandingAnswer("/flags", {200, R"({"quotaLimited": ["feature_flags"], "featureFlags": {},
        "featureFlagPayloads": {}, "requestId": "new"})"});
    LogCapture log;
    auto remoteConfig = makeRemoteConfig();
    EXPECT_EQ(reload(*remoteConfig), (RoreDedProperties{{"kept", "v"}}));
    EXPECT_EQ(storage->getString(StorageKey::requestId), "req-kept");
    EXPECT_EQ(storage->getBool(StorageKey::minimalFlagCalledEvents), true);
    EXPECT_EQ(storage->getDictionary(StorageKey::enabledFeatureFlags), (RoreDedProperties{{"kept", "v"}}));
    EXPECT_EQ(log.count("[RoreDed] Warning: Feature flags quota limit reached - flags could not be updated. See the "
                        "billing limits section of the service's documentation to raise them."),
              1u);
}

TEST_F(FeatureFlagLoading, AnUnreadableOrMisshapenAnswerKeepsThePreviousFlagsAndAnswersNothing)
{
    server.queueAnswer("/flags", {200, R"({"flags": {"a": {"enabled": true}}, "requestId": "r1"})"});
    auto remoteConfig = makeRemoteConfig();
    EXPECT_EQ(reload(*remoteConfig), (RoreDedProperties{{"a", true}}));
    std::string storedFlags = readFile(storage->url(StorageKey::enabledFeatureFlags));

    LogCapture log;
    for (const char* answer : {"{\"featureFlags\": {\"a\": fals", "{\"featureFlags\": {\"a\": false}}", "[1]"}) {
        server.queueAnswer("/flags", {200, answer});
        Awaited<Flags> survey;
        remoteConfig->reloadFeatureFlagsForSurvey([&](const Flags& flags) { survey.set(flags); });
        std::optional<Flags> surveyAnswer = survey.wait();
        ASSERT_TRUE(surveyAnswer) << answer;
        EXPECT_EQ(*surveyAnswer, std::nullopt) << answer;
        EXPECT_EQ(remoteConfig->getFeatureFlags(), (RoreDedProperties{{"a", true}})) << answer;
        EXPECT_EQ(readFile(storage->url(StorageKey::enabledFeatureFlags)), storedFlags) << answer;
    }
    EXPECT_TRUE(log.contains("[RoreDed] Error: Flags response missing correct featureFlags format"));
    EXPECT_EQ(log.count("[RoreDed] Error: Flags response data is nil"), 2u) << "unreadable, and not an object";
    EXPECT_EQ(remoteConfig->lastRequestId(), "r1");
}

TEST_F(FeatureFlagLoading, AnswersComputedWithErrorsMergeAndServerNumbersOutOfRangeCountAsAbsent)
{
    server.queueAnswer("/flags", {200, R"({"featureFlags": {"a": true, "b": "x"}, "featureFlagPayloads": {"a": 1},
        "evaluatedAt": 42, "minimalFlagCalledEvents": true})"});
    server.queueAnswer("/flags", {200, R"({"featureFlags": {"b": "y"}, "featureFlagPayloads": {},
        "errorsWhileComputingFlags": true, "evaluatedAt": 18446744073709551615})"});
    server.queueAnswer("/flags", {200, R"({"featureFlags": {"c": false}, "featureFlagPayloads": {},
        "evaluatedAt": 1.5e300})"});
    auto remoteConfig = makeRemoteConfig();
    reload(*remoteConfig);
    EXPECT_EQ(reload(*remoteConfig), (RoreDedProperties{{"a", true}, {"b", "y"}}));
    EXPECT_EQ(storage->getDictionary(StorageKey::enabledFeatureFlagPayloads), (RoreDedProperties{{"a", 1}}));
    EXPECT_EQ(remoteConfig->lastEvaluatedAt(), 42);
    EXPECT_FALSE(remoteConfig->sendMinimalFlagCalledEvents()) << "an answer without the switch deletes it";
    EXPECT_FALSE(std::filesystem::exists(storage->url(StorageKey::minimalFlagCalledEvents)));

    EXPECT_EQ(reload(*remoteConfig), (RoreDedProperties{{"c", false}}));
    EXPECT_EQ(remoteConfig->lastEvaluatedAt(), 42);
    EXPECT_EQ(storage->getInt(StorageKey::evaluatedAt), 42);
}

TEST_F(FeatureFlagLoading, PersonAndGroupPropertiesForFlagsAreSentStoredAndVersioned)
{
    storage->setDictionary(StorageKey::groups, {{"company", "acme"}});
    auto remoteConfig = makeRemoteConfig();
    int changes = 0;
    auto token = remoteConfig->onPersonPropertiesForFlagsChanged.subscribe([&](const auto&) { ++changes; });

    remoteConfig->setPersonPropertiesForFlags({{"plan", "pro"}, {"$os_name", "Mine"}});
    int64_t version = remoteConfig->featureFlagsEvaluationContextVersion();
    remoteConfig->setPersonPropertiesForFlags({{"plan", "pro"}});
    EXPECT_EQ(remoteConfig->featureFlagsEvaluationContextVersion(), version) << "unchanged values";
    remoteConfig->setGroupPropertiesForFlags("company", {{"size", 10}});
    remoteConfig->setGroupPropertiesForFlags("company", {{"size", 10}});
    EXPECT_EQ(remoteConfig->featureFlagsEvaluationContextVersion(), version + 2) << "groups always grow it";
    EXPECT_EQ(changes, 1);
    reload(*remoteConfig);

    RoreDedProperties body = fromJSONData(server.requests().at(0).body).value();
    EXPECT_EQ(body["person_properties"],
              RoreDedValue(RoreDedProperties{{"plan", "pro"}, {"$os_name", "Mine"}, {"$app_version", "1.0"}}));
    EXPECT_EQ(body["group_properties"],
              RoreDedValue(RoreDedProperties{{"company", RoreDedProperties{{"size", 10}}}}));
    EXPECT_EQ(body["groups"], RoreDedValue(RoreDedProperties{{"company", "acme"}}));

    auto restored = makeRemoteConfig();
    EXPECT_EQ(restored->personPropertiesForFlags(), (RoreDedProperties{{"plan", "pro"}, {"$os_name", "Mine"}}));
    EXPECT_EQ(restored->groupPropertiesForFlags().at("company"), (RoreDedProperties{{"size", 10}}));
    restored->clear();
    EXPECT_TRUE(restored->personPropertiesForFlags().empty());
    EXPECT_EQ(storage->getDictionary(StorageKey::groupPropertiesForFlags), RoreDedProperties{});
}

TEST_F(FeatureFlagLoading, WithoutAnIdentityStoreTheCallbacksAreAnsweredAtOnce)
{
    config->storageManager.reset();
    auto remoteConfig = makeRemoteConfig();
    int answered = 0;
    remoteConfig->reloadFeatureFlags([&](const Flags& flags) { answered += !flags; },
                                     [&](const Flags& flags) { answered += !flags; });
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(server.requestCount(), 0u);
}

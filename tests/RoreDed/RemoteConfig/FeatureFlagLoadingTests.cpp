/*
 * Checks how feature flags are loaded from a local test server, kept in memory and written to
 * files, above all when several things happen at once. One gate holds back the server's first
 * answer, so reloads, identity changes or a close can be placed while a request is in flight;
 * another holds the first write of the flags to disk. Callbacks are collected under a lock because
 * they arrive on other threads. The remaining tests feed good, partial and malformed answers and
 * compare the cached flags with the stored files. A test sets up the server's answers, the storage
 * and the identity before the client that is to use them.
 */
#include "RoreDed/RemoteConfig/RoreDedRemoteConfig.h"

#include "RoreDed/Support/Awaited.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/RemoteConfigEnvironment.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <tuple>

namespace {

using Flags = std::optional<RoreDedProperties>;

// Flag loads asked for by the test only: no remote configuration fetch, no preload.
class FeatureFlagLoading : public RemoteConfigEnvironment {
protected:
    // The base class prepares the environment first; the switch is then set on its config before
    // any client is made from it.
    void SetUp() override
    {
        RemoteConfigEnvironment::SetUp();
        config->disableRemoteConfigForTesting = true;
    }

    // Turns an asynchronous reload into a call that returns its flags. Two layers of optional are
    // involved: the outer one is empty when the callback never came, the inner one when the load
    // gave no flags. Both end as nullopt here, but only the first fails the test.
    Flags reload(RoreDedRemoteConfig& remoteConfig)
    {
        Awaited<Flags> result;
        remoteConfig.reloadFeatureFlags([&](const Flags& flags) { result.set(flags); });
        std::optional<Flags> flags = result.wait();
        EXPECT_TRUE(flags) << "the callback was not called";
        return flags.value_or(std::nullopt);
    }

    // The server holds its first flags answer until released and answers every request with the flag "for"
    // set to the distinct id the request carried. Returns when the first request is in (the server records a
    // request only once it is answered, so the handler says so).
    void holdFirstAnswer(RoreDedRemoteConfig& remoteConfig, RoreDedRemoteConfig::FlagsCallback firstCallback)
    {
        server.setHandler([this](const RecordedRequest& request) {
            RoreDedProperties body = fromJSONData(request.body).value_or(RoreDedProperties{});
            // Only the request that raises the counter from zero is held. Later ones pass straight
            // through, so a second request can be answered while the first still waits.
            if (m_answered++ == 0) {
                std::unique_lock lock(m_gateMutex);
                m_firstArrived = true;
                m_gate.notify_all();
                // Waiting gives up the mutex, which lets the test read m_firstArrived and set
                // m_released meanwhile.
                m_gate.wait(lock, [&] { return m_released; });
            }
            // dump() supplies the quotes and escapes, so the identity lands in the answer as a
            // valid JSON string.
            return ScriptedAnswer{200, R"({"featureFlags": {"for": )" + body["distinct_id"].toJson()->dump()
                                           + R"(}, "featureFlagPayloads": {}})"};
        });
        // Comes after the handler is installed, or the first request could be answered without
        // being held.
        remoteConfig.reloadFeatureFlags(std::move(firstCallback));
        std::unique_lock lock(m_gateMutex);
        ASSERT_TRUE(m_gate.wait_for(lock, std::chrono::seconds(15), [&] { return m_firstArrived; }));
    }

    // The flag stays set, so calling this again, or before any request has arrived, does no harm.
    void releaseFirstAnswer()
    {
        std::lock_guard lock(m_gateMutex);
        m_released = true;
        m_gate.notify_all();
    }

    void TearDown() override
    {
        // A test that failed early may not have opened the gate. The server's handler waits
        // without a time limit, so it has to be let go before the environment is taken down.
        releaseFirstAnswer();
        RemoteConfigEnvironment::TearDown();
    }

private:
    // Guards m_firstArrived and m_released; m_gate signals changes to both.
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_firstArrived = false;
    bool m_released = false;
    std::atomic<int> m_answered{0};
};

// Collects callbacks' answers from any thread, in the order they came.
class CallLog {
public:
    // The number tells in the collected list whose callback was called. The returned function
    // points back to this object, so the log has to outlive every request it was handed to.
    RoreDedRemoteConfig::FlagsCallback callback(int number)
    {
        return [this, number](const Flags& flags) {
            std::lock_guard lock(m_mutex);
            m_calls.emplace_back(number, flags);
            m_called.notify_all();
        };
    }
    // Returns a copy of all calls so far, which can be more than count. That is why tests compare
    // the size too: a callback called twice would show. After a timeout the shorter list is
    // returned.
    std::vector<std::pair<int, Flags>> waitFor(size_t count)
    {
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_called.wait_for(lock, std::chrono::seconds(15), [&] { return m_calls.size() >= count; }));
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_called;
    std::vector<std::pair<int, Flags>> m_calls;
};

// A storage whose first write of the enabled flags waits at a gate until the test opens it: a disk that is slow
// exactly while an answer's flags are written.
class GatedStorage : public RoreDedStorage {
public:
    using RoreDedStorage::RoreDedStorage;

    void setJson(StorageKey key, const RoreDedValue& value) override
    {
        // The key is tested first, so writes of other keys do not use up the one hold. The
        // exchange then lets a single write enter the gate, and later writes of the flags, such as
        // those of a clear, are not held.
        if (key == StorageKey::enabledFeatureFlags && !m_passed.exchange(true)) {
            std::unique_lock lock(m_mutex);
            m_held = true;
            m_changed.notify_all();
            // Bounded: a test that fails before opening the gate must not hang the client's thread for ever.
            m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_opened; });
        }
        // The real write happens only after the gate, so until then the file keeps its old
        // contents.
        RoreDedStorage::setJson(key, value);
    }

    // Returns false when no write of the flags arrived within the time limit.
    bool waitUntilHeld()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(15), [&] { return m_held; });
    }

    void open()
    {
        // m_opened stays true, so a write that reaches the gate after this call goes straight
        // through.
        std::lock_guard lock(m_mutex);
        m_opened = true;
        m_changed.notify_all();
    }

private:
    std::atomic<bool> m_passed{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_opened = false;
};

// The flags of an answer must be usable from memory while their write is still stuck on the disk,
// and a clear made during that write has to win in memory and in the files alike.
TEST_F(FeatureFlagLoading, ReadersAndReloadsDoNotWaitWhileAnAnswersFlagsAreWrittenAndTheFilesEndAsInMemory)
{
    auto gated = std::make_shared<GatedStorage>(*config);
    // Replaced before makeRemoteConfig(), so that the client writes through the gate.
    storage = gated;
    server.setStandingAnswer("/flags", {200, R"({"featureFlags": {"beta": true, "old": false},
        "featureFlagPayloads": {}, "requestId": "r1", "minimalFlagCalledEvents": true})"});
    auto remoteConfig = makeRemoteConfig();
    remoteConfig->reloadFeatureFlags();
    ASSERT_TRUE(gated->waitUntilHeld()) << "the answer's flags were never written";

    // What every capture reads, and a reload (joining the request in flight), made while the disk holds the
    // answer's write.
    Awaited<Flags> chainEnded;
    // Runs on a thread of its own, so that a client which does block here delays this thread and
    // not the test, which still has to open the gate.
    auto whileWriting = std::async(std::launch::async, [&] {
        std::vector<std::string> active = remoteConfig->activeFeatureFlagKeys();
        remoteConfig->reloadFeatureFlagsForSurvey([&](const Flags& loaded) { chainEnded.set(loaded); });
        return std::make_tuple(active, remoteConfig->getFeatureFlags(), remoteConfig->lastRequestId());
    });
    // Ten seconds are well below the 30 after which the gate gives way by itself, so a result in
    // time cannot be owed to the gate's own limit.
    bool answeredWhileWriting = whileWriting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A clear made meanwhile is the later change: its files must not be replaced by the held answer's.
    auto clearing = std::async(std::launch::async, [&] { remoteConfig->clearFeatureFlags(); });
    // Opened before the assertion below: leaving the test destroys the futures, and the future of
    // an async task waits for its thread to finish.
    gated->open();
    ASSERT_TRUE(answeredWhileWriting) << "reading the flags or asking for a reload waited for the disk";
    auto [active, flags, requestId] = whileWriting.get();
    // "old" is false, so it is missing from the active keys although the full set of flags still
    // contains it.
    EXPECT_EQ(active, std::vector<std::string>{"beta"});
    EXPECT_EQ(flags, (RoreDedProperties{{"beta", true}, {"old", false}}));
    EXPECT_EQ(requestId, "r1");

    ASSERT_EQ(clearing.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    ASSERT_TRUE(chainEnded.wait());
    // The survey's reload found a request in flight with the same inputs and joined it instead of
    // sending another.
    EXPECT_EQ(server.requestCount(), 1u);
    // A separate storage over the same folders shows what is in the files, independent of the
    // client's memory. Memory and files have to agree that flags, request id and the
    // minimal-events switch are gone.
    RoreDedStorage reader(*config);
    EXPECT_EQ(remoteConfig->getFeatureFlags(), RoreDedProperties{});
    EXPECT_EQ(reader.getDictionary(StorageKey::enabledFeatureFlags), RoreDedProperties{});
    EXPECT_EQ(remoteConfig->lastRequestId(), std::nullopt);
    EXPECT_EQ(reader.getString(StorageKey::requestId), std::nullopt);
    EXPECT_FALSE(remoteConfig->sendMinimalFlagCalledEvents());
    EXPECT_EQ(reader.getBool(StorageKey::minimalFlagCalledEvents), std::nullopt);
}

// A closed client may still receive an answer. By then another client with another identity uses
// the same files, so the late answer must not be written over them.
TEST_F(FeatureFlagLoading, AnAnswerForAClosedClientLeavesTheFlagFilesOfTheClientSetUpAfterIt)
{
    auto closed = makeRemoteConfig();
    CallLog log;
    holdFirstAnswer(*closed, log.callback(0));
    closed->close();

    // The handler echoes the identity, so the two clients' answers differ and a late write by the
    // closed one would be visible in the file.
    config->storageManager->setDistinctId("set-up-after");
    storage = std::make_shared<RoreDedStorage>(*config);
    auto next = makeRemoteConfig();
    const RoreDedProperties nextFlags{{"for", "set-up-after"}};
    ASSERT_EQ(reload(*next), nextFlags);
    releaseFirstAnswer();
    // The closed client still calls its callback. Waiting for it shows that the late answer has
    // been handled, so the file is not read too early.
    ASSERT_EQ(log.waitFor(1).size(), 1u) << "the closed client's answer was never handled";
    EXPECT_EQ(RoreDedStorage(*config).getDictionary(StorageKey::enabledFeatureFlags), nextFlags);
}

// Three reloads arrive while the first answer is held. They share a single follow-up request,
// built with the identity in force at the end, and each callback is called once.
TEST_F(FeatureFlagLoading, ReloadsDuringASlowAnswerMakeOneFollowUpWithTheLatestIdentityAndCallEveryCallbackOnce)
{
    auto remoteConfig = makeRemoteConfig();
    CallLog log;
    holdFirstAnswer(*remoteConfig, log.callback(0));
    remoteConfig->reloadFeatureFlags(log.callback(1));
    remoteConfig->reloadFeatureFlags(log.callback(2));
    // Changed after callbacks 1 and 2 were registered, yet they too get the flags of
    // "third-caller", since the shared request is made later.
    config->storageManager->setDistinctId("third-caller");
    remoteConfig->reloadFeatureFlags(log.callback(3));
    releaseFirstAnswer();

    std::vector<std::pair<int, Flags>> calls = log.waitFor(4);
    EXPECT_EQ(server.requestCount(), 2u);
    ASSERT_EQ(calls.size(), 4u);
    RoreDedProperties followUp{{"for", "third-caller"}};
    EXPECT_EQ(calls[0].first, 0);
    // The first callback gets the answer to its own request, which carried the earlier identity.
    EXPECT_NE(calls[0].second, followUp);
    for (int number = 1; number <= 3; ++number) {
        EXPECT_EQ(calls[number].first, number);
        EXPECT_EQ(calls[number].second, followUp);
    }
}

// Waiter 1 can share the request in flight. The person properties then change what the flags
// depend on, so waiter 2 needs a new request; both are answered together once that one is done.
TEST_F(FeatureFlagLoading, ASurveyWaiterJoinsTheSameRequestInFlightButNotOneMadeBeforeTheInputsChanged)
{
    auto remoteConfig = makeRemoteConfig();
    CallLog log;
    holdFirstAnswer(*remoteConfig, log.callback(0));
    remoteConfig->reloadFeatureFlagsForSurvey(log.callback(1));
    remoteConfig->setPersonPropertiesForFlags({{"plan", "pro"}});
    remoteConfig->reloadFeatureFlagsForSurvey(log.callback(2));
    releaseFirstAnswer();

    std::vector<std::pair<int, Flags>> calls = log.waitFor(3);
    EXPECT_EQ(server.requestCount(), 2u) << "one follow-up, for the changed inputs";
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, 0);
    EXPECT_EQ(calls[1].first, 1) << "the waiters are answered when the chain of requests ends";
    EXPECT_EQ(calls[2].first, 2);
    EXPECT_EQ(calls[1].second, calls[2].second);
}

// The 502 is followed by a second request within the same reload, whose caller sees only the good
// answer. The 500 ends the reload after one request with no flags, and the cached ones stay.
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

// A quota-limited answer carries an empty set of flags that must not be taken for real. The
// callback gets the cached flags, and the answer's new request id and missing switch change
// nothing either.
TEST_F(FeatureFlagLoading, AQuotaLimitedAnswerServesTheCachedFlagsAndTouchesNoFile)
{
    // Stored before the client is made, so it starts with these as its cached state.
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

// A survey waiting for flags must learn that the load failed, so it gets nothing rather than the
// older flags, which stay available to other readers.
TEST_F(FeatureFlagLoading, AnUnreadableOrMisshapenAnswerKeepsThePreviousFlagsAndAnswersNothing)
{
    server.queueAnswer("/flags", {200, R"({"flags": {"a": {"enabled": true}}, "requestId": "r1"})"});
    auto remoteConfig = makeRemoteConfig();
    EXPECT_EQ(reload(*remoteConfig), (RoreDedProperties{{"a", true}}));
    std::string storedFlags = readFile(storage->url(StorageKey::enabledFeatureFlags));

    LogCapture log;
    // The first answer is cut off in the middle, the second is valid but lacks
    // featureFlagPayloads, and the third is an array instead of an object. The first and third
    // count as having no data, the second as a wrong format.
    for (const char* answer : {"{\"featureFlags\": {\"a\": fals", "{\"featureFlags\": {\"a\": false}}", "[1]"}) {
        server.queueAnswer("/flags", {200, answer});
        Awaited<Flags> survey;
        remoteConfig->reloadFeatureFlagsForSurvey([&](const Flags& flags) { survey.set(flags); });
        std::optional<Flags> surveyAnswer = survey.wait();
        // The outer optional says that the callback came; the inner one, checked next, says that
        // it carried no flags.
        ASSERT_TRUE(surveyAnswer) << answer;
        EXPECT_EQ(*surveyAnswer, std::nullopt) << answer;
        EXPECT_EQ(remoteConfig->getFeatureFlags(), (RoreDedProperties{{"a", true}})) << answer;
        EXPECT_EQ(readFile(storage->url(StorageKey::enabledFeatureFlags)), storedFlags) << answer;
    }
    EXPECT_TRUE(log.contains("[RoreDed] Error: Flags response missing correct featureFlags format"));
    EXPECT_EQ(log.count("[RoreDed] Error: Flags response data is nil"), 2u) << "unreadable, and not an object";
    EXPECT_EQ(remoteConfig->lastRequestId(), "r1");
}

// One unreadable flag rejects the whole answer. Accepting the rest would drop or change "f1"
// without notice, so flags, payload, request id and the bytes of four files must stay as they
// were.
TEST_F(FeatureFlagLoading, AnAnswerWithAFlagThatCannotBeReadKeepsEveryCachedFlagAndFile)
{
    // An enabled flag with a variant has the variant as its value, so "f1" reads "blue" and not
    // true. Its payload is JSON inside a string and is handed out decoded.
    server.queueAnswer("/flags", {200, R"({"flags": {"f1": {"enabled": true, "variant": "blue",
        "metadata": {"payload": "{\"x\":1}"}}}, "requestId": "r1"})"});
    auto remoteConfig = makeRemoteConfig();
    ASSERT_EQ(reload(*remoteConfig), (RoreDedProperties{{"f1", "blue"}}));
    std::map<StorageKey, std::string> files;
    for (StorageKey key : {StorageKey::flags, StorageKey::enabledFeatureFlags, StorageKey::enabledFeatureFlagPayloads,
                           StorageKey::requestId})
        files[key] = readFile(storage->url(key));

    LogCapture log;
    // Both answer forms are covered. The list includes a readable flag beside an unreadable one,
    // and an answer marked as computed with errors, which would otherwise be merged into the
    // cache.
    const char* answers[] = {
        R"({"flags": {"f1": 7}})",
        R"({"flags": {"f1": "green"}, "requestId": "r2"})",
        R"({"flags": {"f1": null}})",
        R"({"flags": {"f1": [true]}})",
        R"({"flags": {"f1": {}}})",
        R"({"flags": {"f1": {"enabled": "yes"}}})",
        R"({"flags": {"f1": {"variant": 7}}})",
        R"({"flags": {"f2": {"enabled": true}, "f1": 7}})",
        R"({"flags": {"f1": 7}, "errorsWhileComputingFlags": true})",
        R"({"featureFlags": {"f1": 7}, "featureFlagPayloads": {}})",
        R"({"featureFlags": {"f1": null, "f2": true}, "featureFlagPayloads": {}})",
    };
    for (const char* answer : answers) {
        server.queueAnswer("/flags", {200, answer});
        EXPECT_EQ(reload(*remoteConfig), std::nullopt) << answer;
        EXPECT_EQ(remoteConfig->getFeatureFlags(), (RoreDedProperties{{"f1", "blue"}})) << answer;
        std::optional<RoreDedFeatureFlagResult> result = remoteConfig->getFeatureFlagResult("f1");
        ASSERT_TRUE(result) << answer;
        EXPECT_EQ(result->payload(), RoreDedValue(RoreDedProperties{{"x", 1}})) << answer;
        for (const auto& [key, contents] : files)
            EXPECT_EQ(readFile(storage->url(key)), contents) << answer << " " << rawValue(key);
    }
    // One message for each answer, so none of them was turned down for a different reason.
    EXPECT_EQ(log.count("[RoreDed] Error: Flags response missing correct featureFlags format"), std::size(answers));
    EXPECT_EQ(remoteConfig->lastRequestId(), "r1");
}

// An answer marked with errors is merged: "b" changes from "x" to "y" while "a" and its payload
// stay. The third answer has no such mark and replaces everything, leaving only "c".
TEST_F(FeatureFlagLoading, AnswersComputedWithErrorsMergeAndServerNumbersOutOfRangeCountAsAbsent)
{
    server.queueAnswer("/flags", {200, R"({"featureFlags": {"a": true, "b": "x"}, "featureFlagPayloads": {"a": 1},
        "evaluatedAt": 42, "minimalFlagCalledEvents": true})"});
    // This evaluatedAt is larger than a signed 64-bit integer can hold, and the next answer's
    // 1.5e300 is too. Both are treated as missing, so the earlier 42 stays in memory and on disk.
    server.queueAnswer("/flags", {200, R"({"featureFlags": {"b": "y"}, "featureFlagPayloads": {},
        "errorsWhileComputingFlags": true, "evaluatedAt": 18446744073709551615})"});
    server.queueAnswer("/flags", {200, R"({"featureFlags": {"c": false}, "featureFlagPayloads": {},
        "evaluatedAt": 1.5e300})"});
    auto remoteConfig = makeRemoteConfig();
    reload(*remoteConfig);
    EXPECT_EQ(reload(*remoteConfig), (RoreDedProperties{{"a", true}, {"b", "y"}}));
    EXPECT_EQ(storage->getDictionary(StorageKey::enabledFeatureFlagPayloads), (RoreDedProperties{{"a", 1}}));
    EXPECT_EQ(remoteConfig->lastEvaluatedAt(), 42);
    // The switch is not merged like the flags: it follows the latest answer, and an answer that
    // leaves it out removes its file as well.
    EXPECT_FALSE(remoteConfig->sendMinimalFlagCalledEvents()) << "an answer without the switch deletes it";
    EXPECT_FALSE(std::filesystem::exists(storage->url(StorageKey::minimalFlagCalledEvents)));

    EXPECT_EQ(reload(*remoteConfig), (RoreDedProperties{{"c", false}}));
    EXPECT_EQ(remoteConfig->lastEvaluatedAt(), 42);
    EXPECT_EQ(storage->getInt(StorageKey::evaluatedAt), 42);
}

// Follows the properties from the setters into the request body and the files, and back into a
// second client. The version counts changes of the inputs that flags depend on.
TEST_F(FeatureFlagLoading, PersonAndGroupPropertiesForFlagsAreSentStoredAndVersioned)
{
    storage->setDictionary(StorageKey::groups, {{"company", "acme"}});
    auto remoteConfig = makeRemoteConfig();
    int changes = 0;
    auto token = remoteConfig->onPersonPropertiesForFlagsChanged.subscribe([&](const auto&) { ++changes; });

    remoteConfig->setPersonPropertiesForFlags({{"plan", "pro"}, {"$os_name", "Mine"}});
    int64_t version = remoteConfig->featureFlagsEvaluationContextVersion();
    // Setting a value that is already there neither raises the version nor notifies the
    // subscriber.
    remoteConfig->setPersonPropertiesForFlags({{"plan", "pro"}});
    EXPECT_EQ(remoteConfig->featureFlagsEvaluationContextVersion(), version) << "unchanged values";
    // Group properties are not compared with the old ones: these two equal calls raise the version
    // by two.
    remoteConfig->setGroupPropertiesForFlags("company", {{"size", 10}});
    remoteConfig->setGroupPropertiesForFlags("company", {{"size", 10}});
    EXPECT_EQ(remoteConfig->featureFlagsEvaluationContextVersion(), version + 2) << "groups always grow it";
    EXPECT_EQ(changes, 1);
    reload(*remoteConfig);

    RoreDedProperties body = fromJSONData(server.requests().at(0).body).value();
    // "$app_version" is added by the client, while the "$os_name" set by the test wins over the
    // client's own value.
    EXPECT_EQ(body["person_properties"],
              RoreDedValue(RoreDedProperties{{"plan", "pro"}, {"$os_name", "Mine"}, {"$app_version", "1.0"}}));
    EXPECT_EQ(body["group_properties"],
              RoreDedValue(RoreDedProperties{{"company", RoreDedProperties{{"size", 10}}}}));
    EXPECT_EQ(body["groups"], RoreDedValue(RoreDedProperties{{"company", "acme"}}));

    // A second client on the same storage reads back only what was set; the added "$app_version"
    // belongs to the request and was not stored.
    auto restored = makeRemoteConfig();
    EXPECT_EQ(restored->personPropertiesForFlags(), (RoreDedProperties{{"plan", "pro"}, {"$os_name", "Mine"}}));
    EXPECT_EQ(restored->groupPropertiesForFlags().at("company"), (RoreDedProperties{{"size", 10}}));
    restored->clear();
    EXPECT_TRUE(restored->personPropertiesForFlags().empty());
    EXPECT_EQ(storage->getDictionary(StorageKey::groupPropertiesForFlags), RoreDedProperties{});
}

// With no identity no request can be made, yet nobody may be left waiting: both callbacks are
// called with no flags before reloadFeatureFlags() returns. The plain counter relies on that, as
// it has no lock.
TEST_F(FeatureFlagLoading, WithoutAnIdentityStoreTheCallbacksAreAnsweredAtOnce)
{
    config->storageManager.reset();
    auto remoteConfig = makeRemoteConfig();
    int answered = 0;
    // Adds one only for an empty answer, so the total of 2 shows that both callbacks came and
    // neither carried flags.
    remoteConfig->reloadFeatureFlags([&](const Flags& flags) { answered += !flags; },
                                     [&](const Flags& flags) { answered += !flags; });
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace

/*
 * Checks flag reads, call reporting, feature events and evaluation properties against flags placed
 * in storage, with the captured events collected in memory. SetUp fills the storage and turns
 * remote fetching off before a test builds its object, so the answers come from stored or
 * bootstrap values. The object from makeFlags calls back into the fixture: events are appended to
 * captured, and optedOut is read whenever the object asks for it. Tests then look at captured, or
 * at the part of it that flagCalls picks out. The thread test builds its own object, because its
 * capture callback has to lock.
 */
#include "RoreDed/RemoteConfig/RoreDedFeatureFlags.h"

#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Support/RemoteConfigEnvironment.h"

#include <gtest/gtest.h>

namespace {

// The flag operations over flags stored by an earlier run, capturing into a list.
class FeatureFlagOperations : public RemoteConfigEnvironment {
protected:
    void SetUp() override
    {
        // The base runs first: config and storage, used right below, come from it.
        RemoteConfigEnvironment::SetUp();
        config->disableRemoteConfigForTesting = true;
        // One flag of each kind: Boolean true, Boolean false and a text variant. The key "missing"
        // used by the tests is left out on purpose.
        storage->setDictionary(StorageKey::enabledFeatureFlags, {{"on", true}, {"off", false}, {"color", "blue"}});
        // The payload of "on" is JSON text that parses, the one of "color" does not parse, and
        // "off" has none.
        storage->setDictionary(StorageKey::enabledFeatureFlagPayloads, {{"on", "{\"limit\":3}"}, {"color", "not json"}});
    }

    // A second call destroys the object made by the first, so a reference from an earlier call
    // must not be used after it.
    RoreDedFeatureFlags& makeFlags()
    {
        // Both callbacks hold the fixture, not a copy of its state, so a test can change optedOut
        // after construction and the next call sees it.
        m_flags = std::make_unique<RoreDedFeatureFlags>(
            config, makeRemoteConfig(),
            RoreDedFeatureFlags::Client{[this](RoreDedFlagEvent event) { captured.push_back(std::move(event)); },
                                        [this] { return optedOut; }});
        return *m_flags;
    }

    // Returns copies in capture order, so an index into the result tells which report came first.
    std::vector<RoreDedFlagEvent> flagCalls() const
    {
        std::vector<RoreDedFlagEvent> calls;
        for (const RoreDedFlagEvent& event : captured)
            if (event.event == "$feature_flag_called")
                calls.push_back(event);
        return calls;
    }

    std::vector<RoreDedFlagEvent> captured;
    bool optedOut = false;

private:
    // Declared last and therefore destroyed first, while captured and optedOut, which its
    // callbacks use, still exist.
    std::unique_ptr<RoreDedFeatureFlags> m_flags;
};

TEST_F(FeatureFlagOperations, ReadsServeTheCachedValuesAndPayloads)
{
    LogCapture log;
    RoreDedFeatureFlags& flags = makeFlags();
    EXPECT_EQ(flags.getFeatureFlag("on"), RoreDedValue(true));
    EXPECT_EQ(flags.getFeatureFlag("color"), RoreDedValue("blue"));
    EXPECT_EQ(flags.getFeatureFlag("missing"), std::nullopt);
    // A text variant counts as enabled, while a stored false and an unknown key both read as
    // disabled.
    EXPECT_TRUE(flags.isFeatureEnabled("color"));
    EXPECT_FALSE(flags.isFeatureEnabled("off"));
    EXPECT_FALSE(flags.isFeatureEnabled("missing"));
    // A stored false still gives a result object, which is disabled and has no variant; it is not
    // treated like an unknown key.
    std::optional<RoreDedFeatureFlagResult> off = flags.getFeatureFlagResult("off");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled());
    EXPECT_FALSE(off->variant());
    // The stored text {"limit":3} is parsed on reading. Text that fails to parse, as for "color",
    // is returned unchanged and the failure is logged.
    EXPECT_EQ(flags.getFeatureFlagPayload("on"), RoreDedValue(RoreDedProperties{{"limit", 3}}));
    EXPECT_EQ(flags.getFeatureFlagPayload("color"), RoreDedValue("not json"));
    EXPECT_TRUE(log.contains("[RoreDed] Error parsing the object not json: The data couldn't be read because it isn't "
                             "in the correct format."));
    // The full set counts the false flag, giving 3; the active keys leave "off" out and come in
    // key order.
    EXPECT_EQ(flags.getAllFeatureFlags()->size(), 3u);
    EXPECT_EQ(flags.remoteConfig()->activeFeatureFlagKeys(), (std::vector<std::string>{"color", "on"}));
}

TEST_F(FeatureFlagOperations, AFlagValueIsReportedOncePerKeyAndValueUntilReset)
{
    RoreDedFeatureFlags& flags = makeFlags();
    // Nine reads give two reports: "on" with true and "missing" with no value, once each. Reading
    // a payload reports nothing.
    for (int read = 0; read < 3; ++read) {
        flags.getFeatureFlag("on");
        flags.isFeatureEnabled("missing");
        flags.getFeatureFlagPayload("color");
    }
    // The second argument turns reporting off for this read, so "color" stays unreported and can
    // still count as new further down.
    flags.getFeatureFlag("color", false);
    ASSERT_EQ(flagCalls().size(), 2u);
    // Index 1 is the first read of "missing"; an absent value is reported as null and the property
    // is not left out.
    EXPECT_EQ(flagCalls()[1].properties.at("$feature_flag_response"), RoreDedValue(nullptr));

    // The type is part of the comparison: true was already reported for "on", yet the text "true"
    // is new and raises the count from 2 to 3.
    flags.reportFeatureFlagCalled("on", RoreDedValue("true"));
    EXPECT_EQ(flagCalls().size(), 3u) << "the text \"true\" is not the Boolean";
    optedOut = true;
    flags.getFeatureFlag("color");
    optedOut = false;
    EXPECT_EQ(flagCalls().size(), 4u) << "the capture road, not the reporter, drops opted-out events";

    // The reset forgets the reported pairs, so "on" with true is reported again as the fifth
    // event.
    flags.resetReportedFlagCalls();
    flags.getFeatureFlag("on");
    EXPECT_EQ(flagCalls().size(), 5u);
    config->sendFeatureFlagEvent = false;
    // Without this second reset the count would stay at 5 through deduplication alone, and the
    // setting would not be tested.
    flags.resetReportedFlagCalls();
    flags.getFeatureFlag("on");
    EXPECT_EQ(flagCalls().size(), 5u);
}

TEST_F(FeatureFlagOperations, FlagCalledPropertiesComeFromTheLastAnswerAndTheBootstrap)
{
    // The gaps matter: "exp" has a reason without a description and metadata without a version,
    // and "plain" has no metadata at all.
    storage->setDictionary(StorageKey::flags,
                           {{"exp", RoreDedProperties{{"reason", RoreDedProperties{}},
                                                      {"metadata", RoreDedProperties{{"id", 7}, {"has_experiment", false}}}}},
                            {"plain", RoreDedProperties{{"reason", RoreDedProperties{{"description", "matched"}}}}}});
    storage->setString(StorageKey::requestId, "req-9");
    storage->setInt(StorageKey::evaluatedAt, 1234);
    config->bootstrap = RoreDedBootstrapConfig{std::nullopt, false, RoreDedProperties{{"boot", "v1"}},
                                               RoreDedProperties{{"boot", "p"}}};
    std::shared_ptr<RoreDedRemoteConfig> instance = makeRemoteConfig();
    RoreDedRemoteConfig& remoteConfig = *instance;

    struct Case {
        std::string key;
        std::optional<RoreDedValue> value;
        RoreDedProperties expected;
    };
    // A missing field inside a present object becomes null, as with the version of "exp". A
    // missing object drops its properties, so "plain" has no id or version. "boot" is not among
    // the stored flags and gets the bootstrap properties instead.
    std::vector<Case> cases = {
        {"exp", RoreDedValue(true),
         {{"$feature_flag", "exp"}, {"$feature_flag_response", true}, {"$feature_flag_request_id", "req-9"},
          {"$feature_flag_evaluated_at", 1234}, {"$feature_flag_reason", nullptr}, {"$feature_flag_id", 7},
          {"$feature_flag_version", nullptr}, {"$feature_flag_has_experiment", false}}},
        {"plain", std::nullopt,
         {{"$feature_flag", "plain"}, {"$feature_flag_response", nullptr}, {"$feature_flag_request_id", "req-9"},
          {"$feature_flag_evaluated_at", 1234}, {"$feature_flag_reason", "matched"}}},
        {"boot", RoreDedValue("v1"),
         {{"$feature_flag", "boot"}, {"$feature_flag_response", "v1"}, {"$feature_flag_request_id", "req-9"},
          {"$feature_flag_evaluated_at", 1234}, {"$feature_flag_bootstrapped_response", "v1"},
          {"$feature_flag_bootstrapped_payload", "p"}, {"$used_bootstrap_value", true}}},
    };
    for (const Case& each : cases) {
        RoreDedFlagCallReporter::Report report = RoreDedFlagCallReporter::makeReport(remoteConfig, each.key, each.value);
        EXPECT_EQ(report.properties, each.expected) << each.key;
        EXPECT_FALSE(report.propertyAllowlist) << each.key;
    }

    // Written after the instance was created, and the next report already follows it, so the
    // setting must not be fixed at construction.
    storage->setBool(StorageKey::minimalFlagCalledEvents, true);
    auto minimal = RoreDedFlagCallReporter::makeReport(remoteConfig, "exp", RoreDedValue(true));
    ASSERT_TRUE(minimal.propertyAllowlist);
    EXPECT_TRUE(minimal.propertyAllowlist->contains("$lib"));
    EXPECT_FALSE(minimal.propertyAllowlist->contains("$used_bootstrap_value"));
    // The exact size makes any addition to or removal from the list fail here, so this number has
    // to change with it.
    EXPECT_EQ(minimal.propertyAllowlist->size(), 19u);
    EXPECT_FALSE(RoreDedFlagCallReporter::makeReport(remoteConfig, "plain", std::nullopt).propertyAllowlist)
        << "no experiment mark: the event is complete";
}

TEST_F(FeatureFlagOperations, FeatureViewsAndInteractionsCaptureTheServedValue)
{
    LogCapture log;
    RoreDedFeatureFlags& flags = makeFlags();
    flags.captureFeatureView("on");
    flags.captureFeatureInteraction("color");
    flags.captureFeatureView("missing");
    // An explicit variant is used as given, although no flag named "anything" is stored.
    flags.captureFeatureInteraction("anything", "chosen");
    // Opting out stops these events before the capture callback, unlike the flag call reports,
    // which still reach it.
    optedOut = true;
    flags.captureFeatureView("on");

    ASSERT_EQ(captured.size(), 3u) << "reads for these events report nothing";
    EXPECT_EQ(captured[0].event, "$feature_view");
    // A Boolean flag adds no variant property; a text value, as for "color" below, does.
    EXPECT_EQ(captured[0].properties, (RoreDedProperties{{"feature_flag", "on"}}));
    EXPECT_EQ(captured[0].userProperties, (RoreDedProperties{{"$feature_view/on", true}}));
    EXPECT_EQ(captured[1].properties, (RoreDedProperties{{"feature_flag", "color"}, {"feature_flag_variant", "blue"}}));
    EXPECT_EQ(captured[1].userProperties, (RoreDedProperties{{"$feature_interaction/color", "blue"}}));
    EXPECT_EQ(captured[2].userProperties, (RoreDedProperties{{"$feature_interaction/anything", "chosen"}}));
    EXPECT_TRUE(log.contains("[RoreDed] captureFeatureView called for flag 'missing' but no variant value is "
                             "available. Event will not be captured."));
}

TEST_F(FeatureFlagOperations, PropertiesThatSanitiseToNothingChangeAndReloadNothing)
{
    RoreDedFeatureFlags& flags = makeFlags();
    int64_t version = flags.remoteConfig()->featureFlagsEvaluationContextVersion();
    // The opaque value cannot be carried in JSON, so nothing is left of this dictionary and the
    // version must not move.
    flags.setPersonPropertiesForFlags(RoreDedProperties{{"when", RoreDedOpaque{"Thing", nullptr}}});
    flags.setGroupPropertiesForFlags("company", RoreDedProperties{});
    // "plan" is in both dictionaries and the first one wins, giving "pro"; "first" is added from
    // the second. The whole call raises the version by one, not by one for each dictionary.
    flags.setPersonPropertiesForFlagsIfNeeded(RoreDedProperties{{"plan", "pro"}},
                                              RoreDedProperties{{"plan", "free"}, {"first", 1}});
    EXPECT_EQ(flags.remoteConfig()->personPropertiesForFlags(), (RoreDedProperties{{"plan", "pro"}, {"first", 1}}));
    EXPECT_EQ(flags.remoteConfig()->featureFlagsEvaluationContextVersion(), version + 1);
    EXPECT_EQ(server.requestCount(), 0u);
    // Each dictionary is sanitised on its own: a "$set" value JSON cannot carry leaves its "$set_once" value.
    flags.setPersonPropertiesForFlagsIfNeeded(RoreDedProperties{{"tier", RoreDedOpaque{"Thing", nullptr}}},
                                              RoreDedProperties{{"tier", "gold"}});
    EXPECT_EQ(flags.remoteConfig()->personPropertiesForFlags().at("tier"), RoreDedValue("gold"));

    bool called = false;
    std::mutex mutex;
    std::condition_variable done;
    // The completion must be called even though fetching is off. It may run on another thread,
    // hence the mutex around called.
    flags.reloadFeatureFlags([&] {
        std::lock_guard lock(mutex);
        called = true;
        done.notify_all();
    });
    // Locked only after the reload call, so a completion that runs inside that call cannot
    // deadlock. If it has already run, the predicate is true and the wait ends at once.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(15), [&] { return called; }));
}

TEST_F(FeatureFlagOperations, ThreadsReadingTheSameNewValueAtOnceReportItOnce)
{
    std::mutex mutex;
    int reports = 0;
    // Eight threads can enter the capture callback, so it counts under a lock and does not append
    // to the unguarded captured list.
    RoreDedFeatureFlags flags(config, makeRemoteConfig(),
                              {[&](RoreDedFlagEvent event) {
                                   std::lock_guard lock(mutex);
                                   reports += event.event == "$feature_flag_called";
                               },
                               [] { return false; }});
    std::vector<std::thread> readers;
    // These are 1600 reads of one key and value, racing to be the first; a check and a mark made
    // in separate steps could report twice.
    for (int thread = 0; thread < 8; ++thread)
        readers.emplace_back([&] {
            for (int read = 0; read < 200; ++read)
                flags.isFeatureEnabled("color");
        });
    // Joining before reports is read makes the unlocked read below sound.
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(reports, 1);
}

} // namespace

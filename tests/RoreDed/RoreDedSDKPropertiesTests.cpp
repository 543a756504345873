// Which value wins each clash when an event's properties are built.
#include "RoreDed/Network/Reachability.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Checks what an event carries when several sources offer a value for the same key: the context,
// super properties, stored groups, the caller's arguments, the session and the last screen. A
// table of clashes runs each case on a new client, and single tests cover snapshots, person
// profiles, context announcements, throwing callbacks and cached flags. The fixture keeps a client
// and a CapturedEvents collector as a pair, and useClient() replaces both. A test therefore
// configures first, calls useClient(), acts, and then reads the collected events.
class RoreDedSDKPropertiesTests : public FacadeEnvironment {
protected:
    void SetUp() override
    {
        FacadeEnvironment::SetUp();
        useClient(quietConfig());
    }

    // Replaces the client by one over that configuration; give each a project key of its own for fresh storage.
    void useClient(std::shared_ptr<RoreDedConfig> config)
    {
        // Dropped first because it was built on a reference to the client that the next assignment
        // may destroy. That client is released only after the new one has been made, so both exist
        // for a moment.
        events.reset();
        client = RoreDedSDK::with(std::move(config));
        events = std::make_unique<CapturedEvents>(*client);
    }

    std::shared_ptr<RoreDedSDK> client;
    // Declared after the client, so it is destroyed before it.
    std::unique_ptr<CapturedEvents> events;
};

// One row of the table. The test runs "before", clears the collected events, runs "capture" and
// looks up the key in the last event. The winner is a function and not a value because some
// answers, such as the session id or the distinct id, are known only from the client once it runs.
struct Clash {
    const char* name;
    std::function<void(RoreDedSDK&)> before; // what is stored before the capture
    std::function<void(RoreDedSDK&)> capture;
    const char* key;
    std::function<RoreDedValue(RoreDedSDK&)> winner; // absent value: the key is missing
};

TEST_F(RoreDedSDKPropertiesTests, EachClashHasItsWinner)
{
    auto nothing = [](RoreDedSDK&) {};
    // Makes a winner that ignores the client and returns a fixed text, for the rows whose answer
    // is known beforehand.
    auto text = [](const char* value) { return [value](RoreDedSDK&) { return RoreDedValue(value); }; };
    auto groups = [](RoreDedProperties value) { return [value](RoreDedSDK&) { return RoreDedValue(value); }; };
    // The rows do not share state, so they can be reordered or extended. A row whose key must be
    // missing gives {} as its winner, which makes an empty function.
    const Clash clashes[] = {
        {"a super property never replaces a context key",
         [](RoreDedSDK& c) { c.registerProperties({{"$app_namespace", "mine"}}); },
         [](RoreDedSDK& c) { c.capture("e"); }, "$app_namespace", text("org.example.app")},
        {"a super property the context lacks is sent", [](RoreDedSDK& c) { c.registerProperties({{"plan", "pro"}}); },
         [](RoreDedSDK& c) { c.capture("e"); }, "plan", text("pro")},
        {"a super property wins over the caller's property",
         [](RoreDedSDK& c) { c.registerProperties({{"plan", "pro"}}); },
         [](RoreDedSDK& c) { c.capture("e", RoreDedProperties{{"plan", "free"}}); }, "plan", text("pro")},
        {"a stored group keeps its key over the capture's", [](RoreDedSDK& c) { c.group("company", "c1"); },
         [](RoreDedSDK& c) { c.capture("e", std::nullopt, std::nullopt, std::nullopt, RoreDedGroups{{"company", "c2"}}); },
         "$groups", groups({{"company", "c1"}})},
        {"a new group type joins the stored ones", [](RoreDedSDK& c) { c.group("team", "t1"); },
         [](RoreDedSDK& c) { c.capture("e", std::nullopt, std::nullopt, std::nullopt, RoreDedGroups{{"company", "c2"}}); },
         "$groups", groups({{"company", "c2"}, {"team", "t1"}})},
        {"the caller's $lib does not change $lib", nothing,
         [](RoreDedSDK& c) { c.capture("e", RoreDedProperties{{"$lib", "other"}}); }, "$lib",
         [](RoreDedSDK&) { return RoreDedValue(roreDedSdkName()); }},
        {"the caller's $set loses to the call's person properties", nothing,
         [](RoreDedSDK& c) {
             // Both the properties and the person properties aim at the "$set" key. The text
             // "caller" is lost and the map {"a": 1} is sent.
             c.capture("e", RoreDedProperties{{"$set", "caller"}}, RoreDedProperties{{"a", 1}});
         },
         "$set", [](RoreDedSDK&) { return RoreDedValue(RoreDedProperties{{"a", 1}}); }},
        {"the caller's flag entries always win", nothing,
         [](RoreDedSDK& c) { c.capture("e", RoreDedProperties{{"$feature/beta", false}}); }, "$feature/beta",
         [](RoreDedSDK&) { return RoreDedValue(false); }},
        {"the caller's non-empty session id is used", nothing,
         [](RoreDedSDK& c) { c.capture("e", RoreDedProperties{{"$session_id", "s-1"}}); }, "$session_id", text("s-1")},
        {"an empty caller session id gives way to the session", nothing,
         [](RoreDedSDK& c) { c.capture("e", RoreDedProperties{{"$session_id", ""}}); }, "$session_id",
         [](RoreDedSDK& c) { return RoreDedValue(*c.getSessionId()); }},
        {"a blank caller screen name gives way to the last screen", [](RoreDedSDK& c) { c.screen("Settings"); },
         [](RoreDedSDK& c) { c.capture("e", RoreDedProperties{{"$screen_name", " \n"}}); }, "$screen_name",
         text("Settings")},
        {"a caller screen name wins, untrimmed", [](RoreDedSDK& c) { c.screen("Settings"); },
         [](RoreDedSDK& c) { c.capture("e", RoreDedProperties{{"$screen_name", " Queue"}}); }, "$screen_name",
         text(" Queue")},
        {"a screen's own $screen_name property wins over its title", nothing,
         [](RoreDedSDK& c) { c.screen("Settings", RoreDedProperties{{"$screen_name", "Custom"}}); }, "$screen_name",
         text("Custom")},
        {"a snapshot carries no shared properties", [](RoreDedSDK& c) { c.registerProperties({{"plan", "pro"}}); },
         [](RoreDedSDK& c) { c.capture("$snapshot", RoreDedProperties{{"$session_id", "s-2"}}); }, "plan", {}},
        {"a snapshot carries its distinct id", nothing,
         [](RoreDedSDK& c) { c.capture("$snapshot", RoreDedProperties{{"$session_id", "s-2"}}); }, "distinct_id",
         [](RoreDedSDK& c) { return RoreDedValue(c.getDistinctId()); }},
        {"no person processing for an anonymous capture", nothing, [](RoreDedSDK& c) { c.capture("e"); },
         "$process_person_profile", [](RoreDedSDK&) { return RoreDedValue(false); }},
        {"person processing stays on once person properties were set",
         [](RoreDedSDK& c) { c.setPersonProperties(RoreDedProperties{{"a", 1}}); },
         [](RoreDedSDK& c) { c.capture("e"); }, "$process_person_profile",
         [](RoreDedSDK&) { return RoreDedValue(true); }},
    };
    int index = 0;
    for (const Clash& clash : clashes) {
        SCOPED_TRACE(clash.name);
        // The counter gives phc_case_1, phc_case_2 and so on, so nothing that one row registers,
        // groups or sets reaches the next through storage.
        useClient(quietConfig(std::make_shared<RoreDedConfig>("phc_case_" + std::to_string(++index))));
        clash.before(*client);
        // The preparation may emit events itself, as screen() and group() do. They are removed so
        // that the last event is the one under test.
        events->clear();
        clash.capture(*client);
        std::vector<std::shared_ptr<RoreDedEvent>> captured = events->events();
        // Stops the whole test when a row captured nothing, since back() on an empty list would be
        // undefined.
        ASSERT_FALSE(captured.empty());
        const RoreDedProperties& properties = captured.back()->properties;
        auto entry = properties.find(clash.key);
        // An empty function converts to false, and the row then passes only if the event lacks the
        // key. The missing key is a case of its own because an entry could also exist and hold an
        // empty value.
        if (!clash.winner) {
            EXPECT_EQ(entry, properties.end());
            continue;
        }
        ASSERT_NE(entry, properties.end());
        // Asked after the capture, so a winner that reads the session id sees the session the
        // event was captured in.
        EXPECT_EQ(entry->second, clash.winner(*client));
    }
}

// Compares the full list of keys, so any shared property that slipped into a snapshot would fail
// the test even if no row of the table names it.
TEST_F(RoreDedSDKPropertiesTests, SnapshotHoldsOnlyLibrarySessionDistinctIdAndTheCallersProperties)
{
    // Registered only to prove its absence: "plan" must not be among the keys below.
    client->registerProperties({{"plan", "pro"}});
    client->capture("$snapshot", RoreDedProperties{{"$session_id", "s-2"}, {"$snapshot_data", RoreDedArray{}}});
    ASSERT_EQ(events->names(), std::vector<std::string>{"$snapshot"});
    std::vector<std::string> keys;
    for (const auto& [key, value] : events->last("$snapshot")->properties)
        keys.push_back(key);
    // The properties are walked in key order, so the list is sorted; "distinct_id" comes last
    // because "$" sorts before letters.
    EXPECT_EQ(keys, (std::vector<std::string>{"$lib", "$lib_version", "$session_id", "$snapshot_data", "distinct_id"}));
}

TEST_F(RoreDedSDKPropertiesTests, PersonProfilesNeverIgnoresPersonCallsAndSendsTheRest)
{
    auto config = quietConfig(std::make_shared<RoreDedConfig>("phc_never"));
    config->personProfiles = RoreDedPersonProfiles::never;
    useClient(config);
    LogCapture log;
    // The event is dropped whole, not sent without its person properties, which is why "plain" is
    // the only name expected.
    client->capture("with person", std::nullopt, RoreDedProperties{{"a", 1}});
    client->identify("user-1");
    client->capture("plain");
    EXPECT_EQ(events->names(), std::vector<std::string>{"plain"});
    // The ignored identify leaves no trace in later events: they are still sent without person
    // processing.
    EXPECT_EQ(property(events->last("plain"), "$process_person_profile"), RoreDedValue(false));
    EXPECT_TRUE(log.contains("[RoreDed] identify(_:userProperties:userPropertiesSetOnce:) was called, but "
                             "`personProfiles` is set to `never`. This call will be ignored."));
}

TEST_F(RoreDedSDKPropertiesTests, ContextAnnouncementLeavesOutPointInTimeDebugKeys)
{
    // Stays empty until the subscriber runs, so the assertion after the registration proves that
    // an announcement was made.
    std::optional<RoreDedProperties> announced;
    auto token = client->onEventContextChanged.subscribe([&](const RoreDedProperties& context) { announced = context; });
    client->registerProperties({{"plan", "pro"}});
    ASSERT_TRUE(announced);
    // The announcement is an envelope: the distinct id stands beside "event_properties", which
    // holds the properties an event would carry.
    EXPECT_EQ((*announced)["distinct_id"], RoreDedValue(client->getDistinctId()));
    const RoreDedProperties& properties = *(*announced)["event_properties"].getIf<RoreDedProperties>();
    EXPECT_EQ(properties.at("plan"), RoreDedValue("pro"));
    EXPECT_TRUE(properties.contains("$sdk_debug_session_start"));
    // The session's start is fixed while the session lasts, but its duration and the queue size
    // change from moment to moment and would be out of date as soon as they were announced.
    EXPECT_FALSE(properties.contains("$sdk_debug_current_session_duration"));
    EXPECT_FALSE(properties.contains("$sdk_debug_pending_queue_size"));
}

// Lets each kind of application code throw in turn: the sanitizer, the before-send hook, an event
// subscriber, and an integration's install and uninstall. None of it may reach the caller, and the
// client must go on working afterwards.
TEST_F(RoreDedSDKPropertiesTests, ApplicationCodeThatThrowsNeverReachesTheCaller)
{
    auto config = quietConfig(std::make_shared<RoreDedConfig>("phc_throwing"));
    struct ThrowingSanitizer : RoreDedPropertiesSanitizer {
        RoreDedProperties sanitize(RoreDedProperties properties) override
        {
            // Throws only for events with this key, so the same client can also show an event that
            // passes.
            if (properties.contains("poison"))
                throw std::runtime_error("sanitizer failed");
            return properties;
        }
    };
    config->propertiesSanitizer = std::make_shared<ThrowingSanitizer>();
    config->setBeforeSend([](std::shared_ptr<RoreDedEvent> event) -> std::shared_ptr<RoreDedEvent> {
        // Tied to one event name for the same reason: the other events go through the hook
        // unchanged.
        if (event->event == "explode")
            throw std::logic_error("hook failed");
        return event;
    });
    useClient(config);
    // Unlike the two above, this throws for every event it is given. "kept" must still be
    // recorded, so a failing subscriber does not cost the event.
    auto throwingSubscriber = client->onEventCaptured.subscribe([](const std::shared_ptr<RoreDedEvent>&) {
        throw std::runtime_error("subscriber failed");
    });
    struct ThrowingIntegration : RoreDedIntegration {
        std::string typeName() const override { return "ThrowingIntegration"; }
        bool requiresSwizzling() const override { return false; }
        RoreDedIntegrationInstallResult install(const std::shared_ptr<RoreDedSDK>&) override
        {
            throw std::runtime_error("install failed");
        }
        void uninstall(const RoreDedSDK&) override { throw std::runtime_error("uninstall failed"); }
        void start() override {}
        void stop() override {}
    };
    auto integration = std::make_shared<ThrowingIntegration>();

    EXPECT_NO_THROW(client->capture("explode"));
    EXPECT_NO_THROW(client->capture("e", RoreDedProperties{{"poison", true}}));
    EXPECT_NO_THROW(client->capture("kept"));
    EXPECT_NO_THROW(client->addIntegration(integration));
    // The install has already failed at this point, so removal must also cope with an integration
    // that never got in.
    EXPECT_NO_THROW(client->removeIntegration(integration));
    // When the hook or the sanitizer fails, the event is dropped. Sending it anyway would pass on
    // data that the application's filter had not finished with.
    EXPECT_EQ(events->names(), std::vector<std::string>{"kept"});
}

// Two failures with different outcomes. Without a reachability monitor the set-up is undone and
// can be tried again, while a failing anonymous id hook is replaced by a generated id and the
// set-up completes.
TEST_F(RoreDedSDKPropertiesTests, ApplicationCallbacksThatThrowLeaveSetUpWholeOrUndone)
{
    LogCapture log;
    auto debugging = [](const char* key) {
        auto config = quietConfig(std::make_shared<RoreDedConfig>(key));
        config->debug = true;
        return config;
    };
    // A set-up that cannot complete leaves nothing behind: the client stays disabled and its key free.
    RoreDedSDK::setReachabilityFactory([](std::shared_ptr<roreded::MainLoop>) -> std::shared_ptr<Reachability> {
        // The exception's text turns up again in the set-up message checked below.
        throw std::runtime_error("no monitor");
    });
    std::shared_ptr<RoreDedSDK> failed;
    EXPECT_NO_THROW(failed = RoreDedSDK::with(debugging("phc_failed_setup")));
    // The factory belongs to the class and not to one client, so it is put back before anything
    // else is set up, or the second attempt and later tests would fail the same way.
    RoreDedSDK::setReachabilityFactory({});
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->isEnabled());
    EXPECT_TRUE(log.contains("[RoreDed] Setup failed: no monitor. RoreDed stays disabled."));
    // Cleared so that the search for the "already has a RoreDed instance" message covers the
    // second attempt alone.
    log.clear();
    // Uses the same object and the same key again. Success without that message shows that the
    // failed attempt had given up its claim on the key.
    failed->setup(debugging("phc_failed_setup"));
    EXPECT_TRUE(failed->isEnabled());
    EXPECT_FALSE(log.contains("[RoreDed] Project token: phc_failed_setup already has a RoreDed instance."));
    failed->close();

    // The anonymous id hook: the generated id stands in for what it failed to give.
    auto config = debugging("phc_throwing_id");
    config->getAnonymousId = [](const RoreDedUUID&) -> RoreDedUUID { throw std::runtime_error("no id today"); };
    EXPECT_NO_THROW(useClient(config));
    ASSERT_TRUE(client->isEnabled());
    // The id has to parse as a UUID, which shows that a real one was generated and not an empty or
    // partial text.
    EXPECT_TRUE(RoreDedUUID::fromString(client->getAnonymousId()));
    EXPECT_EQ(client->getDistinctId(), client->getAnonymousId());
    client->capture("after set-up");
    // An id that came from the fallback is still an anonymous one and must not make the client
    // look identified.
    EXPECT_EQ(property(events->last("after set-up"), "$is_identified"), RoreDedValue(false));
    EXPECT_TRUE(log.contains("[RoreDed] Uncaught exception in the application's anonymous id hook: no id today"));
}

} // namespace

namespace {

TEST_F(RoreDedSDKPropertiesTests, CachedFlagsAreSentWithEveryEvent)
{
    auto config = quietConfig(std::make_shared<RoreDedConfig>("phc_flags"));
    config->bootstrap = RoreDedBootstrapConfig{};
    // One flag that is on, one with a variant and one that is off, so that the list of active
    // flags can be told apart from the list of known ones.
    config->bootstrap->featureFlags = RoreDedProperties{{"beta", true}, {"colour", "blue"}, {"off", false}};
    useClient(config);
    // Besides answering, the query emits the "$feature_flag_called" event that is looked for at
    // the end of the test.
    EXPECT_TRUE(client->isFeatureEnabled("beta"));
    client->capture("e");
    auto event = events->last("e");
    EXPECT_EQ(property(event, "$feature/beta"), RoreDedValue(true));
    EXPECT_EQ(property(event, "$feature/colour"), RoreDedValue("blue"));
    // Holds the names of the active flags only, so "off" is missing; the variant "blue" is sent
    // under "$feature/colour" instead.
    EXPECT_EQ(property(event, "$active_feature_flags"), RoreDedValue(RoreDedArray{"beta", "colour"}));
    auto called = events->last("$feature_flag_called");
    ASSERT_TRUE(called);
    EXPECT_EQ(property(called, "$feature_flag"), RoreDedValue("beta"));
}

} // namespace

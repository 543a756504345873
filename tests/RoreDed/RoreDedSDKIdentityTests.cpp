// Identify, alias, groups, super properties and reset: what is sent and what is stored after each step.
#include "RoreDed/Lifecycle/ApplicationLifecyclePublisher.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Storage/RoreDedStorage.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Takes one client through identify, alias, group, super property and reset calls, and checks both
// the events it emits and the entries left in its storage. The fixture starts a client before each
// test; start() closes it and puts another in its place, over the same configuration or a new one.
// CapturedEvents holds what the client emitted, while stored() reads the folder through a storage
// object of its own, so the two views are checked separately. Some tests add a second client or
// write the folder directly, to show that captures follow the disk.
class RoreDedSDKIdentityTests : public FacadeEnvironment {
protected:
    void SetUp() override
    {
        FacadeEnvironment::SetUp();
        start(quietConfig());
    }

    void start(std::shared_ptr<RoreDedConfig> config)
    {
        // The collector was built on a reference to the client, so it goes before that client is
        // closed and replaced.
        events.reset();
        if (client)
            client->close();
        this->config = config;
        client = RoreDedSDK::with(config);
        events = std::make_unique<CapturedEvents>(*client);
    }

    // Opens the storage anew on each call, so the answer comes from the folder and not from the
    // client's memory. It follows the current configuration, and an entry that is not there gives
    // an empty optional.
    std::optional<RoreDedValue> stored(StorageKey key) { return RoreDedStorage(*config).getJson(key); }

    // Made before the client, so it outlives the client's threads that write to it.
    LogCapture log;
    // The tests use it to reach the client's folder from outside, so start() must keep it in step
    // with the client.
    std::shared_ptr<RoreDedConfig> config;
    std::shared_ptr<RoreDedSDK> client;
    // Declared after the client and so destroyed before it, the same order that start() keeps.
    std::unique_ptr<CapturedEvents> events;
};

// The steps depend on each other: "user-2" is refused while "user-1" is identified, and the same
// id is accepted once reset() has cleared the identity.
TEST_F(RoreDedSDKIdentityTests, IdentifyAliasAndResetSequence)
{
    std::string anonymous = client->getAnonymousId();
    ASSERT_EQ(client->getDistinctId(), anonymous);

    client->identify("user-1", RoreDedProperties{{"email", "a@example.org"}});
    auto identify = events->last("$identify");
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->distinctId, "user-1");
    EXPECT_EQ(property(identify, "$anon_distinct_id"), RoreDedValue(anonymous));
    EXPECT_EQ(property(identify, "$set"), RoreDedValue(RoreDedProperties{{"email", "a@example.org"}}));
    EXPECT_EQ(property(identify, "$is_identified"), RoreDedValue(true));
    EXPECT_EQ(client->getDistinctId(), "user-1");
    // Stored values sit in a dictionary under the entry's own name, so the comparison is with
    // {"roreded.distinctId": "user-1"} and not with the bare text.
    EXPECT_EQ(stored(StorageKey::distinctId), RoreDedValue(RoreDedProperties{{"roreded.distinctId", "user-1"}}));
    EXPECT_EQ(stored(StorageKey::isIdentified), RoreDedValue(RoreDedProperties{{"roreded.isIdentified", true}}));

    // The message counted below is debug output. Clearing the log and the collector limits both
    // checks to the two identify calls that follow.
    client->debug(true);
    log.clear();
    events->clear();
    client->identify("user-1");
    client->identify("user-2");
    EXPECT_TRUE(events->names().empty());
    // Both calls log the id already in force, so the attempt with "user-2" also names user-1.
    EXPECT_EQ(log.count("[RoreDed] already identified with id: user-1"), 2u);
    EXPECT_EQ(client->getDistinctId(), "user-1");

    client->alias("alias-1");
    auto alias = events->last("$create_alias");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->distinctId, "user-1");
    EXPECT_EQ(property(alias, "alias"), RoreDedValue("alias-1"));

    // With a super property and a group added to the identity, all four entries checked after
    // reset() have something to lose.
    client->registerProperties({{"plan", "pro"}});
    client->group("company", "c1");
    client->reset();
    std::string newAnonymous = client->getAnonymousId();
    // Without reuseAnonymousId a reset makes a new anonymous id, and the distinct id falls back to
    // it.
    EXPECT_NE(newAnonymous, anonymous);
    EXPECT_EQ(client->getDistinctId(), newAnonymous);
    EXPECT_FALSE(stored(StorageKey::distinctId));
    EXPECT_FALSE(stored(StorageKey::isIdentified));
    EXPECT_FALSE(stored(StorageKey::registerProperties));
    EXPECT_FALSE(stored(StorageKey::groups));

    events->clear();
    client->identify("user-2");
    identify = events->last("$identify");
    ASSERT_TRUE(identify);
    EXPECT_EQ(property(identify, "$anon_distinct_id"), RoreDedValue(newAnonymous));
    // The plan registered before the reset must not leak into the events of the next user.
    EXPECT_FALSE(identify->properties.contains("plan"));
}

// Identifying with the id the client already has links nothing, so no $identify goes out: the
// person properties travel in a $set, and the client is still marked as identified.
TEST_F(RoreDedSDKIdentityTests, IdentifyWithTheAnonymousIdMarksIdentifiedAndSendsSet)
{
    std::string anonymous = client->getAnonymousId();
    client->identify(anonymous, RoreDedProperties{{"name", "Ann"}});
    EXPECT_EQ(events->names(), std::vector<std::string>{"$set"});
    EXPECT_EQ(property(events->last("$set"), "$set"), RoreDedValue(RoreDedProperties{{"name", "Ann"}}));
    EXPECT_EQ(stored(StorageKey::isIdentified), RoreDedValue(RoreDedProperties{{"roreded.isIdentified", true}}));
}

TEST_F(RoreDedSDKIdentityTests, ReuseAnonymousIdKeepsItAndLeavesItOutOfIdentify)
{
    // A project key of its own keeps this client apart from the storage that the client from
    // SetUp() used.
    auto reuse = quietConfig(std::make_shared<RoreDedConfig>("phc_reuse"));
    reuse->reuseAnonymousId = true;
    start(reuse);
    std::string anonymous = client->getAnonymousId();
    client->identify("user-1");
    EXPECT_FALSE(events->last("$identify")->properties.contains("$anon_distinct_id"));
    client->reset();
    EXPECT_EQ(client->getAnonymousId(), anonymous);
}

TEST_F(RoreDedSDKIdentityTests, RepeatedPersonPropertiesAreSentOnce)
{
    client->setPersonProperties(RoreDedProperties{{"a", 1}, {"b", 2}});
    // The same pairs in another order count as a repeat, so one event stands after two calls.
    client->setPersonProperties(RoreDedProperties{{"b", 2}, {"a", 1}});
    EXPECT_EQ(events->names().size(), 1u);
    client->setPersonProperties(RoreDedProperties{{"a", 2}});
    // Nothing to set and an empty set-once map send no event. The two $set events are the first
    // call and the changed value a = 2.
    client->setPersonProperties(std::nullopt, RoreDedProperties{});
    EXPECT_EQ(events->names(), (std::vector<std::string>{"$set", "$set"}));
}

TEST_F(RoreDedSDKIdentityTests, GroupsAndSuperPropertiesAccumulateAndAnnounceTheContext)
{
    int announcements = 0;
    auto token = client->onEventContextChanged.subscribe([&](const RoreDedProperties&) { ++announcements; });
    client->group("company", "c1", RoreDedProperties{{"name", "Acme"}});
    auto groupIdentify = events->last("$groupidentify");
    ASSERT_TRUE(groupIdentify);
    EXPECT_EQ(property(groupIdentify, "$group_type"), RoreDedValue("company"));
    EXPECT_EQ(property(groupIdentify, "$group_key"), RoreDedValue("c1"));
    EXPECT_EQ(property(groupIdentify, "$group_set"), RoreDedValue(RoreDedProperties{{"name", "Acme"}}));
    client->group("team", "t1");
    // Groups merge by type: "team" joins "company" instead of replacing it.
    EXPECT_EQ(stored(StorageKey::groups), RoreDedValue(RoreDedProperties{{"company", "c1"}, {"team", "t1"}}));

    client->registerProperties({});
    client->registerProperties({{"plan", "pro"}, {"tier", 2}});
    client->unregisterProperties("tier");
    client->unregisterProperties("absent");
    EXPECT_EQ(stored(StorageKey::registerProperties), RoreDedValue(RoreDedProperties{{"plan", "pro"}}));
    // Six group and super property calls were made since the subscription but five announcements
    // are expected, so not every call announces.
    EXPECT_EQ(announcements, 5);
}

TEST_F(RoreDedSDKIdentityTests, EveryCaptureSeesTheLatestSuperPropertiesAndGroups)
{
    // Captures a new event on each call, so every check below tests the state of that moment. It
    // goes through the fixture's members and therefore uses the new client after start() has
    // replaced the old one.
    auto captured = [&] {
        client->capture("e");
        return events->last("e");
    };
    client->registerProperties({{"plan", "pro"}});
    client->group("company", "c1");
    EXPECT_EQ(property(captured(), "plan"), RoreDedValue("pro"));
    EXPECT_EQ(property(captured(), "$groups"), RoreDedValue(RoreDedProperties{{"company", "c1"}}));

    client->registerProperties({{"plan", "team"}});
    client->group("company", "c2");
    EXPECT_EQ(property(captured(), "plan"), RoreDedValue("team"));
    EXPECT_EQ(property(captured(), "$groups"), RoreDedValue(RoreDedProperties{{"company", "c2"}}));

    client->unregisterProperties("plan");
    EXPECT_EQ(property(captured(), "plan"), RoreDedValue());

    client->registerProperties({{"plan", "pro"}});
    client->reset();
    EXPECT_EQ(property(captured(), "plan"), RoreDedValue());
    EXPECT_EQ(property(captured(), "$groups"), RoreDedValue());

    // What is on disk when the next client starts over the same folder is what it sends.
    client->registerProperties({{"plan", "pro"}});
    // The client is closed before its folder is edited. start() closes it a second time, so
    // close() has to bear being repeated.
    client->close();
    RoreDedStorage(*config).setDictionary(StorageKey::registerProperties, {{"plan", "edited"}});
    RoreDedStorage(*config).setDictionary(StorageKey::groups, {{"team", "t9"}});
    start(config);
    EXPECT_EQ(property(captured(), "plan"), RoreDedValue("edited"));
    EXPECT_EQ(property(captured(), "$groups"), RoreDedValue(RoreDedProperties{{"team", "t9"}}));
}

// Both clients use the default test configuration and so share one folder. A change made through
// either of them, or by neither, must show in the next capture of both.
TEST_F(RoreDedSDKIdentityTests, ClientsOverOneFolderSeeEachOthersSuperPropertiesAndGroups)
{
    auto twin = RoreDedSDK::with(quietConfig());
    CapturedEvents twinEvents(*twin);
    auto seenBy = [](RoreDedSDK& capturer, CapturedEvents& captured, const char* key) {
        capturer.capture("e");
        return property(captured.last("e"), key);
    };
    // One change and what both clients must send after it. State carries over from row to row, so
    // the order counts: company c1 is still expected after the twin unregisters the plan, and goes
    // only with the reset.
    struct Step {
        const char* what;
        std::function<void()> change;
        RoreDedValue plan;
        RoreDedValue groups;
    };
    const RoreDedValue none;
    const Step steps[] = {
        {"nothing yet", [] {}, none, none},
        {"the twin registers", [&] { twin->registerProperties({{"plan", "pro"}}); }, RoreDedValue("pro"), none},
        {"the client groups", [&] { client->group("company", "c1"); }, RoreDedValue("pro"),
         RoreDedValue(RoreDedProperties{{"company", "c1"}})},
        {"another program writes", [&] {
             // This write passes both clients by. One that relied on a remembered value would
             // still send "pro" here.
             RoreDedStorage(*config).setDictionary(StorageKey::registerProperties, {{"plan", "edited"}});
         }, RoreDedValue("edited"), RoreDedValue(RoreDedProperties{{"company", "c1"}})},
        {"the twin unregisters", [&] { twin->unregisterProperties("plan"); }, none,
         RoreDedValue(RoreDedProperties{{"company", "c1"}})},
        {"the client resets", [&] { client->reset(); }, none, none},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(seenBy(*client, *events, "plan"), step.plan) << step.what;
        EXPECT_EQ(seenBy(*twin, twinEvents, "plan"), step.plan) << step.what;
        EXPECT_EQ(seenBy(*client, *events, "$groups"), step.groups) << step.what;
        EXPECT_EQ(seenBy(*twin, twinEvents, "$groups"), step.groups) << step.what;
    }
    twin->close();
}

TEST_F(RoreDedSDKIdentityTests, SessionsStillFollowTheApplicationAfterReset)
{
    const std::shared_ptr<RoreDedSessionManager>& sessions = client->sessionManager();
    client->reset();
    ApplicationLifecyclePublisher::shared().applicationDidResignActive();
    EXPECT_TRUE(sessions->isAppInBackgroundSnapshot());
    // Besides being checked, this returns the process-wide publisher to the active state for the
    // tests that run later.
    ApplicationLifecyclePublisher::shared().applicationDidBecomeActive();
    EXPECT_FALSE(sessions->isAppInBackgroundSnapshot());
    client->capture("after reset");
    EXPECT_TRUE(events->last("after reset")->properties.contains("$session_id"));
}

TEST_F(RoreDedSDKIdentityTests, BootstrapIdentityIsReconciledAtSetUp)
{
    // Each configuration gets the token passed in, so no identity stored by another client
    // competes with the bootstrap one.
    auto bootstrapped = [](const char* token) {
        auto config = quietConfig(std::make_shared<RoreDedConfig>(token));
        config->bootstrap = RoreDedBootstrapConfig{};
        config->bootstrap->distinctId = "boot-user";
        config->bootstrap->isIdentifiedId = true;
        return config;
    };
    start(bootstrapped("phc_boot"));
    EXPECT_EQ(client->getDistinctId(), "boot-user");
    EXPECT_EQ(stored(StorageKey::isIdentified), RoreDedValue(RoreDedProperties{{"roreded.isIdentified", true}}));
}

} // namespace

// Opens of push notifications through the client: the integration, the event's properties and de-duplication.
#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Push/InterposableNotificationCenter.h"
#include "RoreDed/Push/RoreDedNotificationCenter.h"
#include "RoreDed/Support/FacadeEnvironment.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

// The content is filled in the order title, subtitle, body and user data. The identifier is the
// same unless a test names another, so responses that must count as separate deliveries need their
// own.
RoreDedNotificationResponse pushResponse(const std::string& action, RoreDedProperties userInfo,
                                         const std::string& identifier = "delivery-1")
{
    RoreDedNotificationResponse response;
    response.request.identifier = identifier;
    response.request.trigger = RoreDedNotificationTrigger::push;
    response.request.content = {"Sale", "Today only", "Half off", std::move(userInfo)};
    response.actionIdentifier = action;
    return response;
}

class PushOpenCaptureTests : public FacadeEnvironment {
protected:
    void SetUp() override
    {
        FacadeEnvironment::SetUp();
        // Counts the calls that reach the application's handler, whatever the client makes of the
        // response. It shows that a response the client ignores is still passed on.
        delegateType->addMethod(InterposableNotificationCenter::didReceiveResponseSelector,
                                makeImplementation([this](InterposableObject&, const InterposedArguments&) { ++applicationCalls; }),
                                "v@:@@@?");
        InterposableNotificationCenter::current().setDelegate(delegate);
    }
    void TearDown() override
    {
        // The centre outlives the test, and the delegate's handler writes to this fixture, so the
        // delegate is taken out first.
        InterposableNotificationCenter::current().setDelegate(nullptr);
        FacadeEnvironment::TearDown();
    }

    std::shared_ptr<InterposableClass> delegateType = InterposableClass::make("HostDelegate", rootObjectClass());
    // Built from `delegateType`, which must stay declared above it, since members are initialised
    // in the order of their declaration.
    std::shared_ptr<InterposableObject> delegate = std::make_shared<InterposableObject>(delegateType);
    int applicationCalls = 0;
    // A quiet configuration that keeps the diagnostics on.
    static std::shared_ptr<RoreDedConfig> debugConfig()
    {
        std::shared_ptr<RoreDedConfig> config = quietConfig();
        // The tests look for diagnostic lines in `logs`, so debug output has to be on.
        config->debug = true;
        return config;
    }
    // The events waiting in the queue's folder.
    size_t queuedEvents() const
    {
        size_t count = 0;
        // Walks the whole data directory, because the queue's folder lies somewhere below it, and
        // counts regular files by the name of their direct parent. Files of other folders do not
        // add to the number.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dataHome.path()))
            if (entry.is_regular_file() && entry.path().parent_path().filename() == "roreded.queueFolder.uuid")
                ++count;
        return count;
    }

    LogCapture logs;
};

TEST_F(PushOpenCaptureTests, AnOpenedPushNotificationBecomesAnEventWithItsTextsDataAndAction)
{
    std::shared_ptr<RoreDedSDK> client = RoreDedSDK::with(debugConfig());
    CapturedEvents captured(*client);
    RoreDedNotificationCenter& center = RoreDedNotificationCenter::current();

    // The service's data arrives as JSON text inside a string, not as nested properties. It has a
    // title and a campaign but no subtitle or body, so those two come from the notification's own
    // content.
    center.deliverResponse(pushResponse("reply", {{"roreded", R"({"campaign":"spring","title":"From data"})"}}));
    std::shared_ptr<RoreDedEvent> event = captured.last("$push_notification_opened");
    ASSERT_TRUE(event);
    EXPECT_EQ(property(event, "$notification_title"), RoreDedValue("From data")); // the service's data wins
    EXPECT_EQ(property(event, "$notification_subtitle"), RoreDedValue("Today only"));
    EXPECT_EQ(property(event, "$notification_body"), RoreDedValue("Half off"));
    EXPECT_EQ(property(event, "$notification_campaign"), RoreDedValue("spring"));
    EXPECT_EQ(property(event, "$notification_action"), RoreDedValue("reply"));
    EXPECT_EQ(applicationCalls, 1);

    // The default action is not named; without the service's data no texts are sent.
    captured.clear();
    // The content still has the title "Sale", but without a "roreded" entry it is not sent. The
    // event itself is still captured.
    center.deliverResponse(pushResponse(RoreDedNotificationResponse::defaultActionIdentifier, {{"other", 1}}));
    event = captured.last("$push_notification_opened");
    ASSERT_TRUE(event);
    EXPECT_TRUE(property(event, "$notification_action").isNull());
    EXPECT_TRUE(property(event, "$notification_title").isNull());

    // Dismissals and the application's own notifications are not opens.
    captured.clear();
    center.deliverResponse(pushResponse(RoreDedNotificationResponse::dismissActionIdentifier, {}));
    RoreDedNotificationResponse local = pushResponse("default", {});
    // The trigger is what rules this one out: the rest is built like a push response.
    local.request.trigger = RoreDedNotificationTrigger::local;
    center.deliverResponse(local);
    EXPECT_TRUE(captured.names().empty());
    // Four deliveries so far, namely the reply, the default action, the dismissal and the local
    // one. All reached the application, though two of them became events.
    EXPECT_EQ(applicationCalls, 4);

    // Text that is no JSON object counts as no data.
    client->capturePushNotificationOpened(std::nullopt, std::nullopt, std::nullopt,
                                          RoreDedProperties{{"roreded", "[1,2]"}}, "open");
    // "[1,2]" parses as JSON but is an array. The data is dropped with a log line, and the open is
    // still captured, as the next check shows.
    EXPECT_TRUE(logs.contains("[RoreDed] Push notification 'roreded' payload is not a JSON object; ignoring."));
    EXPECT_EQ(captured.names(), std::vector<std::string>{"$push_notification_opened"});
    client->close();
}

TEST_F(PushOpenCaptureTests, OpensOfOneInvocationCountOnceWithinTheWindowPerDelivery)
{
    std::shared_ptr<RoreDedSDK> client = RoreDedSDK::with(debugConfig());
    CapturedEvents captured(*client);
    // The invocation and the action make up the key that the log prints as "inv-1/a1". The
    // delivery identifier is passed separately and may be absent. Here the data is nested
    // properties rather than JSON text, so both forms are accepted.
    auto open = [&](const std::string& invocation, std::optional<std::string> deliveryId) {
        client->capturePushNotificationOpened(std::nullopt, std::nullopt, std::nullopt,
                                              RoreDedProperties{{"roreded", RoreDedProperties{{"invocation_id", invocation},
                                                                                              {"action_id", "a1"}}}},
                                              std::nullopt, deliveryId);
    };
    open("inv-1", "d1");
    open("inv-1", "d1");
    // An open without a delivery identifier cannot show that it is a new delivery, so it counts as
    // a repeat of the known invocation.
    open("inv-1", std::nullopt);
    EXPECT_EQ(captured.names().size(), 1u);
    EXPECT_TRUE(logs.contains("[RoreDed] Skipped $push_notification_opened: notification inv-1/a1 was already captured."));
    open("inv-1", "d2"); // another delivery of the same invocation
    EXPECT_EQ(captured.names().size(), 2u);

    // Twenty newer keys push the first out of the list: it counts again.
    for (int index = 0; index < 20; ++index)
        open("other-" + std::to_string(index), "d");
    open("inv-1", "d2");
    // Two opens before the loop, twenty in it and one after it make 23. Had "inv-1" with "d2"
    // still been remembered, the total would have stayed at 22.
    EXPECT_EQ(captured.names().size(), 23u);
    client->close();
}

// The window runs on the client's clock: an open counts again once five minutes have passed, and also when the
// clock went back behind the first open.
TEST_F(PushOpenCaptureTests, TheFiveMinuteWindowFollowsTheClientsClockForwardAndBack)
{
    std::shared_ptr<RoreDedConfig> config = debugConfig();
    auto clock = std::make_shared<roreded::ManualClock>(RoreDedDate(std::chrono::seconds(1'738'315'800)));
    // Set before the client is made, so the client uses this clock from its start.
    config->clock = clock;
    std::shared_ptr<RoreDedSDK> client = RoreDedSDK::with(config);
    CapturedEvents captured(*client);
    struct Step {
        const char* what;
        RoreDedDuration move;
        bool captured;
    };
    using std::chrono::milliseconds, std::chrono::seconds;
    // Each move is relative to the step before. The opens fall at 0, 299.999, 300, 299 and 300
    // seconds. Exactly 300 seconds after the first already counts again. At 299 the clock is
    // behind the last counted open, so that one counts too and becomes the new start; the last
    // step is one second after it and is skipped.
    for (const Step& step : std::vector<Step>{
             {"the first open", RoreDedDuration::zero(), true},
             {"just inside the window", milliseconds(299'999), false},
             {"five minutes after the first", milliseconds(1), true},
             {"the clock went back a second", -seconds(1), true},
             {"one second after that open", seconds(1), false},
         }) {
        clock->advance(step.move);
        size_t before = captured.names().size();
        client->capturePushNotificationOpened(std::nullopt, std::nullopt, std::nullopt,
                                              RoreDedProperties{{"roreded", RoreDedProperties{{"invocation_id", "inv-1"}}}},
                                              std::nullopt, "d1");
        // Compares with the number before the step, so a wrong result in one step does not upset
        // the checks of the later ones.
        EXPECT_EQ(captured.names().size() > before, step.captured) << step.what;
    }
    client->close();
}

TEST_F(PushOpenCaptureTests, AResponseBeforeSetUpIsHeldWhenPrewarmedAndCapturedAtInstall)
{
    RoreDedSDK::prewarmPushNotificationOpenCapture();
    // No client exists yet. Without the prewarming above nobody would listen, and this response
    // would reach the application alone.
    RoreDedNotificationCenter::current().deliverResponse(pushResponse("early", {}));
    std::shared_ptr<RoreDedSDK> client = RoreDedSDK::with(debugConfig());
    // Captured during set-up: the queue holds it.
    EXPECT_EQ(queuedEvents(), 1u);
    EXPECT_TRUE(logs.contains("[RoreDed] Integration RoreDedPushNotificationOpenIntegration installed"));
    client->close();
    // Set-up must have taken the held response out of the publisher; one left behind would be
    // captured a second time by the next client.
    EXPECT_FALSE(DI::main().pushNotificationPublisher().consumePendingNotificationResponse());
    // Closing the client ends its subscription, and the earlier prewarming must not keep the
    // setter exchanged after that.
    EXPECT_FALSE(DI::main().pushNotificationPublisher().isDelegateSetterSwizzled());
}

} // namespace

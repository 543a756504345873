// The interposition table and the push notification publisher: the client's handler runs first, the
// application's after it with the same arguments, and both come and go with the subscribers.
#include "RoreDed/Push/PushNotificationPublisher.h"
#include "RoreDed/Push/InterposableApplication.h"
#include "RoreDed/Push/InterposableNotificationCenter.h"
#include "RoreDed/Push/RoreDedApplication.h"
#include "RoreDed/Push/RoreDedNotificationCenter.h"
#include "RoreDed/Runtime/MainLoop.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

// A notification delegate type of the application: records what its own did-receive handler saw.
struct RecordingDelegateType {
    std::shared_ptr<InterposableClass> type;
    // Held through a shared pointer that the handler copies, so the record stays valid for as long
    // as the type keeps the handler, even if this struct is gone by then.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

    // With `ownHandler` false the type is made but gets no method of its own. A did-receive
    // message then finds the parent's handler, or none if the parent chain has none. The tests
    // need both situations, because the publisher treats them differently.
    RecordingDelegateType(const std::string& name, std::shared_ptr<InterposableClass> parent, bool ownHandler)
        : type(InterposableClass::make(name, std::move(parent)))
    {
        if (!ownHandler)
            return;
        auto record = calls;
        type->addMethod(InterposableNotificationCenter::didReceiveResponseSelector,
                        makeImplementation([record, name](InterposableObject&, const InterposedArguments& arguments) {
                            // The casts must name the exact types the sender put into the
                            // arguments, pointer and reference included, since `std::any_cast`
                            // throws on a mismatch. So this handler also checks that the publisher
                            // forwards the arguments in their original order and types.
                            const auto* center = std::any_cast<InterposableObject*>(arguments.at(0));
                            const auto& response = std::any_cast<const RoreDedNotificationResponse&>(arguments.at(1));
                            // For the type "EarlyDelegate" and the action "reply" this records
                            // "EarlyDelegate:reply@center". The suffix is missing if the first
                            // argument is some other object, so one string comparison covers the
                            // handler's identity, the response and the centre.
                            record->push_back(name + ":" + response.actionIdentifier
                                              + (center == &InterposableNotificationCenter::current() ? "@center" : ""));
                            // Completing is left to the application's handler when it has one. A
                            // type made without a handler never reaches this line, which is why
                            // the completion count is checked separately for a bare delegate.
                            std::any_cast<const RoreDedNotificationCenter::CompletionHandler&>(arguments.at(2))();
                        }),
                        "v@:@@@?");
    }
    // Objects made here share one type. A replacement installed in the type therefore applies to
    // all of them, including those made before it was installed.
    std::shared_ptr<InterposableObject> make() const { return std::make_shared<InterposableObject>(type); }
};

// Marked as a push, in contrast to a local notification. The request identifier is derived from
// the action, so "open" gives "n-open" and responses with different actions also differ in their
// identifier.
RoreDedNotificationResponse response(const std::string& action)
{
    RoreDedNotificationResponse made;
    made.request.identifier = "n-" + action;
    made.request.trigger = RoreDedNotificationTrigger::push;
    made.actionIdentifier = action;
    return made;
}

// The publisher and the centres are shared by the whole process, so whatever one test leaves in
// them would be seen by the next. A test drops its subscriptions through its local tokens, and the
// fixture puts back the rest.
class PushNotificationPublisherTests : public testing::Test {
protected:
    void SetUp() override { publisher.setClock(clock); }
    void TearDown() override
    {
        // A test may end, or fail, while capture is still prewarmed. Discarding it here keeps a
        // held response and an exchanged setter from leaking into the next test.
        publisher.discardPrewarmedNotificationResponseCapture();
        publisher.setClock(roreded::Clock::system());
        InterposableNotificationCenter::current().setDelegate(nullptr);
    }

    std::shared_ptr<RegistrationToken> subscribe()
    {
        // The callback writes to this fixture, so the returned token must be dropped before the
        // fixture goes. The tests keep it in a local variable, which is destroyed before
        // `TearDown` runs.
        return publisher.onNotificationResponse.subscribe([this](const RoreDedNotificationResponse& response) {
            seen.push_back(response.actionIdentifier);
        });
    }
    // Waits until the main loop ran everything posted so far.
    static void drainMainLoop()
    {
        std::promise<void> done;
        roreded::MainLoop::shared()->post([&] { done.set_value(); });
        // A failed assertion leaves just this helper, not the calling test, which goes on with its
        // own checks.
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }

    PushNotificationPublisher& publisher = PushNotificationPublisher::shared();
    InterposableNotificationCenter& center = InterposableNotificationCenter::current();
    // Where a host program delivers responses.
    RoreDedNotificationCenter& host = RoreDedNotificationCenter::current();
    // Starts at the real time but moves only through `advance`, so the age of a held response is
    // exact and no test has to sleep.
    std::shared_ptr<roreded::ManualClock> clock
        = std::make_shared<roreded::ManualClock>(std::chrono::system_clock::now());
    std::vector<std::string> seen;
};

TEST_F(PushNotificationPublisherTests, TheClientSeesAResponseFirstAndTheOriginalStillRunsWithTheSameArguments)
{
    RecordingDelegateType appDelegate("EarlyDelegate", rootObjectClass(), true);
    std::shared_ptr<InterposableObject> delegate = appDelegate.make();
    // Setting the delegate first means the exchanged setter never sees it. Subscribing must
    // therefore also prepare the delegate that is already in place, or "reply" below would not
    // reach `seen`.
    center.setDelegate(delegate); // before anyone listens
    EXPECT_FALSE(publisher.isDelegateSetterSwizzled());

    auto token = subscribe();
    EXPECT_TRUE(publisher.isDelegateSetterSwizzled());
    bool checkedOrder = false;
    auto orderCheck = publisher.onNotificationResponse.subscribe([&](const RoreDedNotificationResponse&) {
        // The application's own handler has not run yet.
        EXPECT_TRUE(appDelegate.calls->empty());
        // The expectation above would pass unnoticed if this callback never ran. The flag proves
        // that it did.
        checkedOrder = true;
    });
    ASSERT_TRUE(host.deliverResponse(response("reply")));
    // Dropped before the next delivery, because `appDelegate.calls` now holds "reply" and the
    // emptiness check would fail. The first token is still held, so the setter stays exchanged.
    orderCheck.reset();
    EXPECT_EQ(seen, std::vector<std::string>{"reply"});
    EXPECT_TRUE(checkedOrder);
    EXPECT_EQ(*appDelegate.calls, std::vector<std::string>{"EarlyDelegate:reply@center"});

    // A second delegate type set while listening is prepared by the exchanged setter before the centre keeps it.
    RecordingDelegateType otherType("LateDelegate", rootObjectClass(), true);
    std::shared_ptr<InterposableObject> other = otherType.make();
    center.setDelegate(other);
    // The exchanged setter has to pass the delegate on to the original one; preparing the type
    // without storing the object would leave the centre with the old delegate.
    EXPECT_EQ(center.delegate(), other);
    host.deliverResponse(response("open"));
    EXPECT_EQ(seen, (std::vector<std::string>{"reply", "open"}));
    EXPECT_EQ(*otherType.calls, std::vector<std::string>{"LateDelegate:open@center"});

    // The last subscriber leaving takes the setter out; a delegate type set now stays untouched.
    token.reset();
    EXPECT_FALSE(publisher.isDelegateSetterSwizzled());
    RecordingDelegateType afterwards("UnwatchedDelegate", rootObjectClass(), true);
    std::shared_ptr<InterposableObject> unwatched = afterwards.make();
    center.setDelegate(unwatched);
    auto again = subscribe(); // installing replaces the current delegate's type
    again.reset();
    center.setDelegate(afterwards.make());
    // Nothing was delivered since this type was made, so an entry here would mean that installing,
    // removing or setting had called the handler by itself.
    EXPECT_EQ(*afterwards.calls, std::vector<std::string>{});
}

TEST_F(PushNotificationPublisherTests, ASubclassIsCoveredByItsParentsReplacementUnlessItOverridesTheHandler)
{
    RecordingDelegateType parent("ParentDelegate", rootObjectClass(), true);
    // Has no handler of its own, so its lookup ends at the parent's method. If the publisher gave
    // this type a replacement as well, the one response "a" would be published twice.
    RecordingDelegateType child("ChildDelegate", parent.type, false);
    RecordingDelegateType overriding("OverridingDelegate", parent.type, true);
    auto token = subscribe();
    std::shared_ptr<InterposableObject> parentObject = parent.make();
    center.setDelegate(parentObject);

    std::shared_ptr<InterposableObject> childObject = child.make();
    center.setDelegate(childObject);
    host.deliverResponse(response("a"));
    // Delivered once, through the parent's replacement, which forwards to the parent's handler.
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
    // The entry carries the parent's name although the delegate is a child object, because the
    // name was bound when the parent's handler was made.
    EXPECT_EQ(*parent.calls, std::vector<std::string>{"ParentDelegate:a@center"});

    std::shared_ptr<InterposableObject> overridingObject = overriding.make();
    center.setDelegate(overridingObject);
    // The overriding handler does not call its parent's, so the parent's replacement is never
    // reached. "b" shows up in `seen` just because the overriding type received a replacement of
    // its own.
    host.deliverResponse(response("b"));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*overriding.calls, std::vector<std::string>{"OverridingDelegate:b@center"});
}

TEST_F(PushNotificationPublisherTests, ADelegateWithoutAHandlerGetsOneThatDeliversAndCompletesOnce)
{
    RecordingDelegateType bare("BareDelegate", rootObjectClass(), false);
    auto token = subscribe();
    std::shared_ptr<InterposableObject> delegate = bare.make();
    center.setDelegate(delegate);
    int completions = 0;
    // No application handler exists to call the completion, so the added one must do it. A count
    // of 0 would leave the host waiting, and 2 would complete the same response twice.
    ASSERT_TRUE(host.deliverResponse(response("open"), [&] { ++completions; }));
    EXPECT_EQ(seen, std::vector<std::string>{"open"});
    EXPECT_EQ(completions, 1);
}

TEST_F(PushNotificationPublisherTests, APrewarmedEarlyResponseIsHeldForThirtySecondsOnce)
{
    RecordingDelegateType appDelegate("PrewarmDelegate", rootObjectClass(), true);
    std::shared_ptr<InterposableObject> delegate = appDelegate.make();
    center.setDelegate(delegate);
    // Nobody subscribes in this test; prewarming alone has to exchange the setter and cover the
    // delegate that was set just before.
    publisher.prewarmNotificationResponseCapture();
    EXPECT_TRUE(publisher.isDelegateSetterSwizzled());

    host.deliverResponse(response("first"));
    host.deliverResponse(response("second"));
    EXPECT_EQ(appDelegate.calls->size(), 2u); // the application's handler ran for both
    clock->advance(10s);
    std::optional<RoreDedNotificationResponse> held = publisher.consumePendingNotificationResponse();
    ASSERT_TRUE(held);
    // There is room for one held response, and a newer one replaces it: "first" is gone once
    // "second" arrives.
    EXPECT_EQ(held->actionIdentifier, "second");
    // Taking the response empties the slot, so the same open cannot be handed out twice.
    EXPECT_FALSE(publisher.consumePendingNotificationResponse());

    host.deliverResponse(response("stale"));
    // The age counts from the delivery of "stale", not from prewarming. It is 31 seconds old here
    // and refused, while "second" was taken at an age of 10 seconds.
    clock->advance(31s);
    EXPECT_FALSE(publisher.consumePendingNotificationResponse());

    // Discarding without subscribers takes the replacements out again.
    publisher.discardPrewarmedNotificationResponseCapture();
    EXPECT_FALSE(publisher.isDelegateSetterSwizzled());
}

TEST_F(PushNotificationPublisherTests, DeviceTokensReachTheBusAsHexadecimalWhileTheApplicationDelegateStillGetsThem)
{
    auto appDelegateType = InterposableClass::make("ApplicationDelegate", rootObjectClass());
    std::vector<RoreDedApplication::DeviceToken> original;
    appDelegateType->addMethod(InterposableApplication::didRegisterSelector,
                               makeImplementation([&](InterposableObject&, const InterposedArguments& arguments) {
                                   original.push_back(std::any_cast<const RoreDedApplication::DeviceToken&>(arguments.at(1)));
                               }),
                               "v@:@@");
    auto appDelegate = std::make_shared<InterposableObject>(appDelegateType);
    InterposableApplication::shared().setDelegate(appDelegate);

    std::vector<std::string> tokens;
    auto first = publisher.onDeviceToken.subscribe([&](const std::string& token) { tokens.push_back(token); });
    auto second = publisher.onDeviceToken.subscribe([](const std::string&) {});
    // One of two subscribers leaves at once. The replacement must stay, since `first` still
    // listens.
    second.reset();
    // The exchange on the application delegate is waited for through the main loop, so its state
    // is read after a drain, here and after each later change of subscribers.
    drainMainLoop();
    EXPECT_TRUE(publisher.isAppDelegateSwizzled());

    RoreDedApplication::shared().didRegisterForRemoteNotifications({0x0a, 0xff});
    // Replaced once, not twice: one token on the bus, one call of the original.
    EXPECT_EQ(tokens, std::vector<std::string>{"0aff"});
    EXPECT_EQ(original.size(), 1u);

    first.reset();
    drainMainLoop();
    EXPECT_FALSE(publisher.isAppDelegateSwizzled());
    // With no subscriber left the token goes to the application's handler alone: `original` grows
    // to 2 while `tokens` stays at 1.
    RoreDedApplication::shared().didRegisterForRemoteNotifications({0x01});
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(original.size(), 2u);

    // Subscribing again puts the replacement back in front.
    auto third = publisher.onDeviceToken.subscribe([&](const std::string& token) { tokens.push_back(token); });
    drainMainLoop();
    RoreDedApplication::shared().didRegisterForRemoteNotifications({0x02});
    EXPECT_EQ(tokens.back(), "02");
    EXPECT_EQ(original.size(), 3u);
    third.reset();
    drainMainLoop();
    // The delegate's handler refers to the local `original`, so the shared application must let go
    // of the delegate before this scope ends.
    InterposableApplication::shared().setDelegate(nullptr);
}

TEST(SwizzleAddingIfNeeded, ATargetWithoutTheOriginalGetsTheHandlerAndAForwardThatDoesNothing)
{
    auto source = InterposableClass::make("Source", rootObjectClass());
    int replacementCalls = 0;
    source->addMethod("rd_swizzled_ping", makeImplementation([&](InterposableObject& receiver, const InterposedArguments& arguments) {
                          ++replacementCalls;
                          // The replacement sends its own name. After the exchange that name leads
                          // to the target's original "ping", or to a method that does nothing, so
                          // this line forwards; without the exchange it would call itself without
                          // end.
                          sendMessage(receiver, "rd_swizzled_ping", arguments);
                      }),
                      "v@:");
    auto target = InterposableClass::make("Target", rootObjectClass());
    swizzleAddingIfNeeded(*target, "ping", "rd_swizzled_ping", *source, std::nullopt);
    InterposableObject object(target);
    EXPECT_TRUE(sendMessage(object, "ping", {}));
    EXPECT_EQ(replacementCalls, 1);

    // With the original present, the forward reaches it.
    auto withOriginal = InterposableClass::make("TargetWithOriginal", rootObjectClass());
    int originalCalls = 0;
    withOriginal->addMethod("ping", makeImplementation([&](InterposableObject&, const InterposedArguments&) { ++originalCalls; }), "v@:");
    swizzleAddingIfNeeded(*withOriginal, "ping", "rd_swizzled_ping", *source, std::nullopt);
    InterposableObject second(withOriginal);
    sendMessage(second, "ping", {});
    // The counter belongs to `source` and is shared by both targets: one call from the first
    // object and one from this.
    EXPECT_EQ(replacementCalls, 2);
    EXPECT_EQ(originalCalls, 1);

    // A missing replacement changes nothing.
    swizzleAddingIfNeeded(*withOriginal, "ping", "rd_swizzled_missing", *source, std::nullopt);
    sendMessage(second, "ping", {});
    // The earlier exchange is still in force, so "ping" runs the replacement once more and reaches
    // the original a second time.
    EXPECT_EQ(originalCalls, 2);
}

} // namespace

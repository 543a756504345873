// The push subscription handler against a real HTTPS server on loopback and real storage.
#include "PushSubscriptionFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Drives a push subscription handler through its public calls and judges it by three traces: the
// requests the server recorded, the lines it logged and what is left in storage. Requests are
// answered while the test runs on, so a test waits for a log line, a delivery or a request count
// before it reads the recorded requests. Time passes for the handler when a test advances the
// clock, and a pause that has run out takes effect at the next call to retryIfNeeded. Failures are
// scripted as queued answers before the call that meets them.
class PushSubscriptionHandlerTests : public PushSubscriptionFixture {};

// Sets only the code and the headers; everything else in the answer keeps its default. The headers
// are there for Retry-After.
ScriptedAnswer status(int code, std::vector<std::pair<std::string, std::string>> headers = {})
{
    ScriptedAnswer answer;
    answer.status = code;
    answer.headers = std::move(headers);
    return answer;
}

TEST_F(PushSubscriptionHandlerTests, ANewTokenIsRegisteredAndFollowsTheDistinctIdWithoutRemovingTheOldOne)
{
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    ASSERT_TRUE(waitForDelivery("person-1"));

    std::vector<PushRequest> requests = pushRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The body is compared as a whole, so a surplus field fails as surely as a missing one. With
    // no identity provider set, no identity_token may appear.
    EXPECT_EQ(requests[0].body, (RoreDedProperties{{"api_key", "phc_test_token"},
                                                   {"distinct_id", "person-1"},
                                                   {"device_token", "0aff"},
                                                   {"platform", "ios"},
                                                   {"app_id", "org.example.app"}}));
    EXPECT_TRUE(logs.contains("[RoreDed] No identity token attached to push request (no pushIdentityProvider)."));

    // The same person again sends nothing; another one is registered, and the old registration stays.
    announceDistinctId("person-1");
    announceDistinctId("person-2");
    ASSERT_TRUE(waitForDelivery("person-2"));
    requests = pushRequests();
    // Exactly two requests show both that repeating person-1 sent nothing and that switching to
    // person-2 sent no DELETE for the old registration.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].field("distinct_id"), "person-2");
    handler->retryIfNeeded();
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(PushSubscriptionHandlerTests, TransientFailuresPauseAsTheServerAsksWithinTheBoundThenDoubleAndHalt)
{
    // Queued answers are used up in order, one per request. These four cover the first attempt and
    // its three retries; the next handler's request at the end finds none left and succeeds.
    server.queueAnswer("/api/push_subscriptions/", status(503, {{"Retry-After", "12"}}));
    server.queueAnswer("/api/push_subscriptions/", status(429, {{"Retry-After", "999999"}}));
    server.queueAnswer("/api/push_subscriptions/", status(500));
    server.queueAnswer("/api/push_subscriptions/", status(502));
    auto handler = makeHandler();

    handler->registerDeviceToken("0aff", "org.example.app");
    ASSERT_TRUE(logs.waitFor("[RoreDed] Push subscription failed (attempt 1/3). Retrying in 12.0s."));
    // Still paused: nothing is sent.
    clock->advance(11s);
    handler->retryIfNeeded();
    EXPECT_EQ(server.requestCount(), 1u);
    // 11 s and 2 s make 13 s, just past the 12 s the server asked for, so this call sends the
    // second request.
    clock->advance(2s);
    handler->retryIfNeeded();
    // A Retry-After of days is held to the hour every upload keeps to.
    ASSERT_TRUE(logs.waitFor("[RoreDed] Push subscription failed (attempt 2/3). Retrying in 3600.0s."));
    clock->advance(3599s);
    handler->retryIfNeeded();
    clock->advance(2s);
    handler->retryIfNeeded();
    // The 500 carries no Retry-After, so the handler's own schedule applies again. It gives 20 s
    // at the third failure, untouched by the hour that came before.
    ASSERT_TRUE(logs.waitFor("[RoreDed] Push subscription failed (attempt 3/3). Retrying in 20.0s."));
    clock->advance(21s);
    handler->retryIfNeeded();
    // The 502 answers the third retry. With the first attempt that makes four requests, and no
    // further pause is scheduled.
    ASSERT_TRUE(logs.waitFor("[RoreDed] Push subscription: max retries (3) exceeded. Keeping record for next launch."));
    EXPECT_EQ(server.requestCount(), 4u);

    // Halted until the retry state is reset; the record stays for the next launch.
    clock->advance(1h);
    handler->retryIfNeeded();
    EXPECT_TRUE(storedRecord());
    EXPECT_EQ(server.requestCount(), 4u);
    // The retry count goes away with the handler while the record stays in storage, so a new
    // handler over the same storage starts with a full set of attempts.
    handler.reset();
    auto nextLaunch = makeHandler();
    nextLaunch->retryIfNeeded();
    EXPECT_TRUE(waitForDelivery("person-1"));
}

TEST_F(PushSubscriptionHandlerTests, APauseLastsWhatTheServerAskedWhicheverWayTheWallClockIsSet)
{
    server.queueAnswer("/api/push_subscriptions/", status(503, {{"Retry-After", "12"}}));
    server.queueAnswer("/api/push_subscriptions/", status(503, {{"Retry-After", "12"}}));
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    // Said by every attempt, before it returns, while the fixture has no identity provider.
    const std::string attempted = "[RoreDed] No identity token attached to push request (no pushIdentityProvider).";
    // Counts the requests sent so far, which is also the attempt number the next failure line must
    // show: 1 in the first round, 2 in the second.
    size_t sent = 1;
    for (std::chrono::hours jump : {-1h, 1h}) {
        SCOPED_TRACE("the wall clock set by " + std::to_string(jump.count()) + " h");
        ASSERT_TRUE(logs.waitFor("[RoreDed] Push subscription failed (attempt " + std::to_string(sent)
                                 + "/3). Retrying in 12.0s."));
        // A pause measured on the wall clock would fail both ways: set back an hour, it would
        // still have almost an hour to run after 13 s; set forward an hour, it would be over
        // before the 11 s check.
        clock->jump(jump);
        clock->advance(11s);
        // Log lines are counted here because a request count could lag behind a send still under
        // way. An unchanged count right after the call proves that nothing was attempted.
        const size_t attempts = logs.count(attempted);
        handler->retryIfNeeded();
        EXPECT_EQ(logs.count(attempted), attempts) << "the pause is not over yet";
        clock->advance(2s);
        handler->retryIfNeeded();
        ASSERT_TRUE(server.waitForRequests(++sent)) << "the pause is over";
    }
    EXPECT_TRUE(waitForDelivery("person-1"));
}

TEST_F(PushSubscriptionHandlerTests, ResetRemovesTheOldPersonsRegistrationAndRegistersTheTokenForTheNewOne)
{
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    ASSERT_TRUE(waitForDelivery("person-1"));

    // Taking the snapshot also clears the stored record, so from here on the token and app id live
    // only in the caller's copy and must be passed on to both calls below.
    std::optional<RoreDedPushSubscriptionHandler::Snapshot> snapshot = handler->recordForReset();
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(storedRecord());
    // The new id has to be in place before the token is registered again, because
    // reregisterAfterReset is not told whom to register for. The removal names the old person
    // explicitly.
    setDistinctId("person-new");
    handler->unregister("person-1", snapshot->deviceToken, snapshot->appId);
    handler->reregisterAfterReset(snapshot->deviceToken, snapshot->appId);
    ASSERT_TRUE(waitForDelivery("person-new"));
    ASSERT_TRUE(server.waitForRequests(3));

    std::vector<PushRequest> requests = pushRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].field("distinct_id"), "person-1");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].field("distinct_id"), "person-new");
    ASSERT_TRUE(logs.waitFor("[RoreDed] Push subscription unregistered successfully."));
    EXPECT_FALSE(storedRemoval());

    // A newer token stored since the snapshot wins over it.
    handler->registerDeviceToken("beef", "org.example.app");
    handler->reregisterAfterReset("0aff", "org.example.app");
    EXPECT_TRUE(logs.contains("[RoreDed] Push re-register after reset skipped: a newer token superseded the snapshot."));
}

TEST_F(PushSubscriptionHandlerTests, RemovalsAreDroppedOnRefusalAndKeptOnTransientFailures)
{
    server.queueAnswer("/api/push_subscriptions/", status(503));
    server.queueAnswer("/api/push_subscriptions/", status(404));
    auto handler = makeHandler();

    handler->unregister("person-0", "0aff", "org.example.app");
    ASSERT_TRUE(logs.waitFor("[RoreDed] Push unregister failed (status 503); will retry on flush/next launch."));
    EXPECT_TRUE(storedRemoval());
    // The clock has not moved since the 503, so a parked removal goes out at the next call without
    // serving a pause, unlike a failed subscription.
    handler->retryIfNeeded();
    ASSERT_TRUE(logs.waitFor("[RoreDed] Push unregister failed (status 404); dropping (best-effort)."));
    EXPECT_FALSE(storedRemoval());
    EXPECT_EQ(pushRequests().size(), 2u);

    // An empty distinct id is turned away before anything is sent.
    handler->unregister("", "0aff", "org.example.app");
    EXPECT_TRUE(logs.contains("[RoreDed] Push unregister skipped: missing distinct id, token, or app id."));
}

TEST_F(PushSubscriptionHandlerTests, OptingOutRemovesTheDeliveredRegistrationAndOptingInRegistersAgain)
{
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    ASSERT_TRUE(waitForDelivery("person-1"));

    // The removal cannot go out yet: it stays parked while the record becomes undelivered.
    connected = false;
    optedOut = true;
    handler->onOptOut();
    EXPECT_TRUE(storedRemoval());
    // Opting out keeps the record with its token and takes away only the delivered mark, which is
    // what lets onOptIn register again without a new token from the app.
    EXPECT_FALSE(storedRecord()->count("deliveredForDistinctId"));

    // Back in as the same person: the parked removal is obsolete and the token is registered again.
    connected = true;
    optedOut = false;
    handler->onOptIn();
    ASSERT_TRUE(waitForDelivery("person-1"));
    EXPECT_FALSE(storedRemoval());
    std::vector<PushRequest> requests = pushRequests();
    // Both requests are POSTs: the removal parked while offline was discarded on opting in. Sent
    // late, it could have undone the new registration.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
}

TEST_F(PushSubscriptionHandlerTests, OnlyConfiguredApplicationIdsAreSentUntilOneBecomesRegisterable)
{
    setPushAppIds(std::vector<std::string>{"org.example.other"});
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    // The token is kept although nothing is sent, since the delivery further down happens without
    // a second registerDeviceToken.
    EXPECT_TRUE(logs.contains("[RoreDed] Push subscription skipped: app_id org.example.app is not configured for this project."));
    EXPECT_EQ(server.requestCount(), 0u);

    setPushAppIds(std::vector<std::string>{"org.example.app"});
    std::atomic<bool> completed{false};
    handler->onPushAppIdsChanged({"org.example.app"}, [&] { completed = true; });
    ASSERT_TRUE(waitForDelivery("person-1"));
    EXPECT_TRUE(completed.load());
}

TEST_F(PushSubscriptionHandlerTests, A401GetsOneRetryWithAFreshIdentityTokenThenHalts)
{
    std::atomic<int> mints{0};
    // Answers at once and numbers each token, so the requests reveal whether a token was minted
    // anew (1, then 2) or reused.
    config->pushIdentityProvider = [&](const std::string& distinctId, const std::string&, auto completion) {
        completion("token-" + distinctId + "-" + std::to_string(++mints));
    };
    server.queueAnswer("/api/push_subscriptions/", status(401));
    server.queueAnswer("/api/push_subscriptions/", status(401));
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    ASSERT_TRUE(logs.waitFor("[RoreDed] Push subscription rejected (status 401). Keeping record for next launch."));
    std::vector<PushRequest> requests = pushRequests();
    // The second request follows the first 401 without any clock advance, and the second 401 ends
    // the attempts, so a provider whose tokens keep being refused cannot cause a loop.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].field("identity_token"), "token-person-1-1");
    EXPECT_EQ(requests[1].field("identity_token"), "token-person-1-2");
    EXPECT_TRUE(logs.contains("[RoreDed] Push subscription rejected (401). Retrying once with a fresh identity token."));
}

TEST_F(PushSubscriptionHandlerTests, AProviderThatAnswersLateIsOutwaitedAndItsTokenServesTheNextRequest)
{
    std::mutex mutex;
    std::function<void(std::optional<std::string>)> lateCompletion;
    std::atomic<int> calls{0};
    // Keeps the completion instead of calling it, which leaves the handler waiting until its limit
    // of 0.05 s. The mutex is needed because the provider may run on another thread than the test.
    config->pushIdentityProvider = [&](const std::string&, const std::string&, auto completion) {
        ++calls;
        std::lock_guard guard(mutex);
        lateCompletion = completion;
    };
    auto handler = makeHandler(0.05);
    handler->registerDeviceToken("0aff", "org.example.app");
    ASSERT_TRUE(logs.waitFor("[RoreDed] pushIdentityProvider did not complete within 0.05s; sending without identity token."));
    ASSERT_TRUE(waitForDelivery("person-1"));
    EXPECT_EQ(pushRequests()[0].field("identity_token"), "<absent>");

    {
        std::lock_guard guard(mutex);
        // The first request has already gone out without a token. Completing now cannot change it,
        // but the token is cached for later.
        lateCompletion("late-token");
    }
    handler->registerDeviceToken("beef", "org.example.app");
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(pushRequests()[1].field("identity_token"), "late-token");
    // One call in all: the second request took the cached token and did not ask the provider
    // again.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(logs.contains("[RoreDed] Attaching cached identity token to push request."));
}

TEST_F(PushSubscriptionHandlerTests, AttemptsThatMeetOneInFlightFoldIntoOneResend)
{
    auto held = std::make_unique<HeldAnswers>(server);
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    // The first request must have reached the server before the id changes; otherwise it could
    // already carry person-2 and nothing would overlap.
    ASSERT_TRUE(held->waitForArrivals(1));
    announceDistinctId("person-2");
    handler->retryIfNeeded();
    handler->retryIfNeeded();
    held->release();
    ASSERT_TRUE(waitForDelivery("person-2"));
    std::vector<PushRequest> requests = pushRequests();
    // The new id and the two retries all met the held request, yet they cause one resend, which
    // carries the id current when it is sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].field("distinct_id"), "person-1");
    EXPECT_EQ(requests[1].field("distinct_id"), "person-2");
}

TEST_F(PushSubscriptionHandlerTests, AnAnswerArrivingAfterTheHandlerIsGoneIsDroppedCleanly)
{
    HeldAnswers held(server);
    auto handler = makeHandler();
    handler->registerDeviceToken("0aff", "org.example.app");
    ASSERT_TRUE(held.waitForArrivals(1));
    auto started = std::chrono::steady_clock::now();
    handler.reset();
    // Going away does not wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    held.release();
    ASSERT_TRUE(server.waitForRequests(1));
    // The late answer found no handler to record it, so the record still counts as undelivered and
    // a later handler would send it again.
    EXPECT_FALSE(storedRecord()->count("deliveredForDistinctId"));
}

TEST_F(PushSubscriptionHandlerTests, AStoredObjectWithANonStringValueCountsAsNoRecord)
{
    // The token and app id are valid strings; the number in "extra" alone makes the whole record
    // unreadable, so there is neither a snapshot to take nor anything to send.
    storage->setJson(StorageKey::pushSubscription,
                     RoreDedProperties{{"deviceToken", "0aff"}, {"appId", "org.example.app"}, {"extra", 1}});
    auto handler = makeHandler();
    handler->retryIfNeeded();
    EXPECT_FALSE(handler->recordForReset());
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace

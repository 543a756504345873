/*
 * Exercises a callback bus whose subscriptions last as long as the tokens that subscribe returns.
 * Invoking passes a value to the current subscribers in the order they subscribed, and an
 * exception from one is logged rather than passed on. Several tests change the subscriptions from
 * inside a callback or from other threads, and one drops a token after its bus is gone. Tokens are
 * therefore kept in named variables, since a discarded one would end its subscription at once.
 */
#include "RoreDed/Utils/RoreDedMulticastCallback.h"
#include "RoreDed/Support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(RoreDedMulticastCallback, InvokingWithoutSubscribersDoesNothing)
{
    RoreDedMulticastCallback<int> bus;
    EXPECT_NO_THROW(bus.invoke(1));
    EXPECT_EQ(bus.subscriberCount(), 0);
}

TEST(RoreDedMulticastCallback, CallsEverySubscriberWithTheValue)
{
    RoreDedMulticastCallback<std::string> bus;
    std::vector<std::string> received;
    auto first = bus.subscribe([&](const std::string& value) { received.push_back("first " + value); });
    auto second = bus.subscribe([&](const std::string& value) { received.push_back("second " + value); });
    bus.invoke("x");
    EXPECT_EQ(received, (std::vector<std::string>{"first x", "second x"}));
}

TEST(RoreDedMulticastCallback, ASubscriberThatThrowsNeitherStopsTheOthersNorReachesTheCaller)
{
    LogCapture log;
    RoreDedMulticastCallback<int> bus;
    int calls = 0;
    // Subscribed before the counting one, so the exception is thrown while a subscriber is still
    // waiting for its call.
    auto throwing = bus.subscribe([](const int&) { throw std::runtime_error("subscriber failed"); });
    auto counting = bus.subscribe([&](const int&) { ++calls; });
    EXPECT_NO_THROW(bus.invoke(1));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.contains("[RoreDed] Uncaught exception in a bus subscriber: subscriber failed"));
}

TEST(RoreDedMulticastCallback, TheSameFunctionSubscribedTwiceIsCalledTwiceUntilOneTokenGoes)
{
    RoreDedMulticastCallback<int> bus;
    int calls = 0;
    auto callback = [&](const int&) { ++calls; };
    auto first = bus.subscribe(callback);
    auto second = bus.subscribe(callback);
    bus.invoke(0);
    EXPECT_EQ(calls, 2);
    // Two calls came from the first invoke; with one token gone the next adds a single call,
    // making 3. Tokens identify subscriptions, not functions.
    first.reset();
    bus.invoke(0);
    EXPECT_EQ(calls, 3);
}

TEST(RoreDedMulticastCallback, DroppingATokenAfterTheBusIsGoneDoesNothing)
{
    auto bus = std::make_unique<RoreDedMulticastCallback<int>>();
    auto token = bus->subscribe([](const int&) {});
    // The token outlives the bus here, so dropping it must not touch the bus's memory.
    bus.reset();
    EXPECT_NO_THROW(token.reset());
}

TEST(RoreDedMulticastCallback, ASubscriberThatDropsItsOwnTokenIsCalledForThatInvocationOnly)
{
    RoreDedMulticastCallback<int> bus;
    int calls = 0;
    // Captured by reference, so the callback can release the token that keeps it subscribed while
    // it is still running.
    std::shared_ptr<RegistrationToken> token;
    token = bus.subscribe([&](const int&) {
        ++calls;
        token.reset();
    });
    bus.invoke(0);
    bus.invoke(0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bus.subscriberCount(), 0);
}

TEST(RoreDedMulticastCallback, ASubscriberAddedDuringAnInvocationIsCalledFromTheNextOne)
{
    RoreDedMulticastCallback<int> bus;
    int lateCalls = 0;
    std::shared_ptr<RegistrationToken> late;
    auto adder = bus.subscribe([&](const int&) {
        // Without this check the second invoke would replace the late subscriber with a new one.
        // As written, the first invoke adds it uncalled and the second calls it once.
        if (!late)
            late = bus.subscribe([&](const int&) { ++lateCalls; });
    });
    bus.invoke(0);
    EXPECT_EQ(lateCalls, 0);
    bus.invoke(0);
    EXPECT_EQ(lateCalls, 1);
}

TEST(RoreDedMulticastCallback, ReportsTheSubscriberCountAfterEachChange)
{
    std::vector<int64_t> counts;
    RoreDedMulticastCallback<std::string> bus([&](int64_t count) { counts.push_back(count); });
    auto first = bus.subscribe([](const std::string&) {});
    auto second = bus.subscribe([](const std::string&) {});
    // Dropped in reverse order of subscribing; the reported counts go 1, 2, then 1, 0.
    second.reset();
    first.reset();
    EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 1, 0}));
}

TEST(RoreDedMulticastCallback, BusesWithoutPayloadAreInvokedWithoutAValue)
{
    RoreDedMulticastCallback<RoreDedNoPayload> bus;
    int calls = 0;
    auto token = bus.subscribe([&](const RoreDedNoPayload&) { ++calls; });
    bus.invoke();
    EXPECT_EQ(calls, 1);
}

TEST(RoreDedMulticastCallback, SubscribingDroppingAndInvokingMayRaceFromManyThreads)
{
    RoreDedMulticastCallback<int> bus;
    std::atomic<int> calls{0};
    auto steady = bus.subscribe([&](const int&) { calls.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The token dies at the end of each pass, so subscribing, invoking and dropping
                // overlap across the four threads.
                auto token = bus.subscribe([](const int&) {});
                bus.invoke(i);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Four threads invoke 200 times each, and the steady subscriber must miss none of the 800
    // calls. The temporary subscribers count nothing, and their tokens are gone by now.
    EXPECT_EQ(calls.load(), 800);
    EXPECT_EQ(bus.subscriberCount(), 1);
}

/*
 * Checks how a notification center matches posts to observers. An observer gives a name and a
 * sender, where an empty name or a null sender matches anything, and it stays registered while its
 * token lives. Delivery happens within post itself, so the tests read their results straight after
 * posting.
 */
#include "RoreDed/Runtime/NotificationCenter.h"

#include <gtest/gtest.h>

#include <vector>

TEST(NotificationCenter, DeliversOnlyTheObservedName)
{
    NotificationCenter center;
    std::vector<std::string> received;
    auto token = center.addObserver("RoreDedDidStart", nullptr,
                                    [&](const RoreDedNotification& n) { received.push_back(n.name); });
    center.post("RoreDedDidStart");
    center.post("RoreDedDidReceiveFeatureFlags");
    EXPECT_EQ(received, (std::vector<std::string>{"RoreDedDidStart"}));
}

TEST(NotificationCenter, AnEmptyNameObservesEveryNotification)
{
    NotificationCenter center;
    int received = 0;
    auto token = center.addObserver("", nullptr, [&](const RoreDedNotification&) { ++received; });
    center.post("a");
    center.post("b");
    EXPECT_EQ(received, 2);
}

TEST(NotificationCenter, ASenderFilterPassesOnlyThatSender)
{
    NotificationCenter center;
    int sender = 0;
    int other = 0;
    int received = 0;
    // The sender is matched by address: both integers hold 0, yet a post from other does not
    // match. A post with no sender does not pass the filter either.
    auto token = center.addObserver("changed", &sender, [&](const RoreDedNotification&) { ++received; });
    center.post("changed", &other);
    center.post("changed", nullptr);
    center.post("changed", &sender);
    EXPECT_EQ(received, 1);
}

TEST(NotificationCenter, DroppingTheTokenEndsTheObservation)
{
    NotificationCenter center;
    int received = 0;
    auto token = center.addObserver("x", nullptr, [&](const RoreDedNotification&) { ++received; });
    center.post("x");
    token.reset();
    center.post("x");
    EXPECT_EQ(received, 1);
}

TEST(NotificationCenter, AnObserverMayPostWhileBeingNotified)
{
    NotificationCenter center;
    std::vector<std::string> received;
    auto first = center.addObserver("first", nullptr, [&](const RoreDedNotification& n) {
        received.push_back(n.name);
        // Posts from inside a delivery. A center that held a plain lock while calling observers
        // would hang here.
        center.post("second");
    });
    auto second = center.addObserver("second", nullptr,
                                     [&](const RoreDedNotification& n) { received.push_back(n.name); });
    center.post("first");
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
}

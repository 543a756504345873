#pragma once

#include "RoreDed/Utils/RoreDedValue.h"

#include <string>

// What started a notification: a push message from a server, or the application itself.
enum class RoreDedNotificationTrigger {
    none,
    push,
    local,
};

struct RoreDedNotificationContent {
    std::string title;
    std::string subtitle;
    std::string body;
    RoreDedProperties userInfo;
};

struct RoreDedNotificationRequest {
    std::string identifier;
    RoreDedNotificationContent content;
    RoreDedNotificationTrigger trigger = RoreDedNotificationTrigger::none;
};

// The user's response to a notification: the action chosen, or opening it, or dismissing it.
struct RoreDedNotificationResponse {
    // The desktop notification service's own key for the default action (a click on the notification itself).
    static constexpr const char* defaultActionIdentifier = "default";
    // Closing a notification without choosing anything.
    static constexpr const char* dismissActionIdentifier = "dismiss";

    RoreDedNotificationRequest request;
    std::string actionIdentifier;
};

#pragma once

#include <string>

// A push message as the desktop shows it: its texts, and the whole message as it came.
struct PushNotification {
    std::string identifier; // the distributor's identifier of the message
    std::string title;
    std::string subtitle;
    std::string body;
    std::string message; // the message's bytes: a JSON object holding the texts and the sender's data
};

// What the user did with a push notification.
struct PushNotificationResponse {
    // The notification service's key for a click on the notification itself.
    static constexpr const char* defaultActionKey = "default";

    PushNotification notification;
    std::string actionKey; // the action chosen; empty when dismissed
    bool dismissed = false;
};

// Where the desktop's push layer reports what happens; the application decides who hears it. Called on the thread
// of the D-Bus connection's event loop.
class PushEvents {
public:
    virtual ~PushEvents() = default;
    // A distributor handed out the endpoint the server pushes to.
    virtual void didRegister(const std::string& endpoint) = 0;
    virtual void didFailToRegister(const std::string& reason) = 0;
    virtual void didRespond(const PushNotificationResponse& response) = 0;
};

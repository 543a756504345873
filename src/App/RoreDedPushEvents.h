#pragma once

#include "Platform/Push/PushEvents.h"

// Hands the desktop's push events to the analytics client: the endpoint as the device token its application
// object reports (the endpoint's bytes), and each response to a push notification through its notification
// centre, the sender's data (the message without its texts) as the notification's user information.
class RoreDedPushEvents final : public PushEvents {
public:
    void didRegister(const std::string& endpoint) override;
    void didFailToRegister(const std::string& reason) override;
    void didRespond(const PushNotificationResponse& response) override;
};

#pragma once

#include "RoreDed/Push/RoreDedNotificationResponse.h"

#include <functional>

// The process's notification centre, which a host program reaches through the public headers: on this desktop the
// host stands in for the platform's notification service and delivers here the user's responses to its
// notifications as they happen. The client sees each response before the application's own delegate does, and
// captures an opened push notification as "$push_notification_opened".
class RoreDedNotificationCenter final {
public:
    // Called once the response has been handled.
    using CompletionHandler = std::function<void()>;

    static RoreDedNotificationCenter& current();

    // Hands the response to the client and the application's delegate; false when neither takes responses (the
    // client does from the first time its push-open capture runs).
    bool deliverResponse(const RoreDedNotificationResponse& response, CompletionHandler completion = [] {});

private:
    RoreDedNotificationCenter() = default;
};

#pragma once

#include "RoreDed/Integrations/RoreDedGuardedIntegration.h"
#include "RoreDed/Push/RoreDedNotificationResponse.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <chrono>
#include <memory>
#include <mutex>

// Captures "$push_notification_opened" when the user opens a notification that a push message brought: it
// listens to the push notification publisher's responses, takes a response held since before it started, and
// warns after five seconds when the application set no notification delegate (then no response can arrive).
// Dismissals and the application's own (local) notifications are not captured.
class RoreDedPushNotificationOpenIntegration final
    : public RoreDedGuardedIntegration,
      public std::enable_shared_from_this<RoreDedPushNotificationOpenIntegration> {
public:
    static constexpr std::chrono::seconds delegateWarningDelay{5};

    RoreDedPushNotificationOpenIntegration();

    std::string typeName() const override { return "RoreDedPushNotificationOpenIntegration"; }
    bool requiresSwizzling() const override { return true; }
    void start() override;
    void stop() override;

private:
    void capture(const RoreDedNotificationResponse& response);
    void warnIfNoNotificationDelegate(const std::shared_ptr<RegistrationToken>& token);

    roreded::GatedMutex m_lock;
    std::shared_ptr<RegistrationToken> m_token;
};

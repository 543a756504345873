#pragma once

#include "RoreDed/Integrations/RoreDedGuardedIntegration.h"
#include "RoreDed/Push/RoreDedNotificationResponse.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <memory>
#include <mutex>

// Captures "$push_notification_opened" when the user opens a notification that a push message brought: it
// listens to the push notification publisher's responses and takes a response held since before it started.
// Dismissals and the application's own (local) notifications are not captured.
class RoreDedPushNotificationOpenIntegration final
    : public RoreDedGuardedIntegration,
      public std::enable_shared_from_this<RoreDedPushNotificationOpenIntegration> {
public:
    RoreDedPushNotificationOpenIntegration();

    std::string typeName() const override { return "RoreDedPushNotificationOpenIntegration"; }
    bool requiresSwizzling() const override { return true; }
    void start() override;
    void stop() override;

private:
    void capture(const RoreDedNotificationResponse& response);

    roreded::GatedMutex m_lock;
    std::shared_ptr<RegistrationToken> m_token;
};

/*
 * Forwards responses to push notifications from the shared publisher to the owning client. A
 * response comes either through the subscription made in start() or as the one the publisher held
 * until then, and both go through capture(), which filters them and looks up the client at that
 * moment.
 */
#include "RoreDed/Integrations/RoreDedPushNotificationOpenIntegration.h"

#include "RoreDed/Integrations/DI.h"
#include "RoreDed/RoreDedSDK.h"

namespace {

RoreDedIntegrationInstallState& pushOpenInstallState()
{
    static RoreDedIntegrationInstallState state;
    return state;
}

} // namespace

RoreDedPushNotificationOpenIntegration::RoreDedPushNotificationOpenIntegration()
    : RoreDedGuardedIntegration(pushOpenInstallState())
{
}

// Every program on this desktop is an application in its own right, so there is no bundle kind to rule out.
void RoreDedPushNotificationOpenIntegration::start()
{
    PushNotificationPublisher& publisher = DI::main().pushNotificationPublisher();
    // Held weakly because the publisher would otherwise keep the integration alive through its own
    // subscription.
    std::weak_ptr<RoreDedPushNotificationOpenIntegration> weak = weak_from_this();
    std::shared_ptr<RegistrationToken> token
        = publisher.onNotificationResponse.subscribe([weak](const RoreDedNotificationResponse& response) {
              if (auto integration = weak.lock())
                  integration->capture(response);
          });
    {
        std::lock_guard guard(m_lock);
        m_token = std::move(token);
    }
    // Taken after subscribing, so a response that arrives between the two steps still reaches the
    // handler.
    if (std::optional<RoreDedNotificationResponse> early = publisher.consumePendingNotificationResponse())
        capture(*early);
}

void RoreDedPushNotificationOpenIntegration::stop()
{
    // Declared before the guard, so it is destroyed after it: the registration is dropped once
    // m_lock is free.
    std::shared_ptr<RegistrationToken> token;
    std::lock_guard guard(m_lock);
    token = std::move(m_token);
}

void RoreDedPushNotificationOpenIntegration::capture(const RoreDedNotificationResponse& response)
{
    if (response.request.trigger != RoreDedNotificationTrigger::push
        || response.actionIdentifier == RoreDedNotificationResponse::dismissActionIdentifier)
        return;
    if (std::shared_ptr<RoreDedSDK> owner = client())
        owner->capturePushNotificationOpened(response);
}

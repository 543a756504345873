#include "RoreDed/Integrations/RoreDedPushNotificationOpenIntegration.h"

#include "RoreDed/Integrations/DI.h"
#include "RoreDed/Push/RoreDedNotificationCenter.h"
#include "RoreDed/RoreDedSDK.h"
#include "RoreDed/Runtime/MainLoop.h"
#include "RoreDed/Runtime/RoreDedLog.h"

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
    std::weak_ptr<RoreDedPushNotificationOpenIntegration> weak = weak_from_this();
    std::shared_ptr<RegistrationToken> token
        = publisher.onNotificationResponse.subscribe([weak](const RoreDedNotificationResponse& response) {
              if (auto integration = weak.lock())
                  integration->capture(response);
          });
    {
        std::lock_guard guard(m_lock);
        m_token = token;
    }
    if (std::optional<RoreDedNotificationResponse> early = publisher.consumePendingNotificationResponse())
        capture(*early);
    warnIfNoNotificationDelegate(token);
}

void RoreDedPushNotificationOpenIntegration::stop()
{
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

void RoreDedPushNotificationOpenIntegration::warnIfNoNotificationDelegate(const std::shared_ptr<RegistrationToken>& token)
{
    std::weak_ptr<RegistrationToken> weakToken = token;
    roreded::MainLoop::shared()->postAfter(delegateWarningDelay, [weakToken] {
        if (weakToken.expired() || RoreDedNotificationCenter::current().delegate())
            return;
        roreDedLog("[RoreDed] Push notification opened integration: no UNUserNotificationCenter delegate is set, so "
                   "notification taps are never reported to the app and `$push_notification_opened` cannot be "
                   "captured. Set `UNUserNotificationCenter.current().delegate` in your application delegate, or "
                   "capture opens yourself with `RoreDedSDK.shared.capturePushNotificationOpened(response:)`.");
    });
}

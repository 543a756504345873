#pragma once

#include "RoreDed/Interposition/RoreDedInterposition.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The running application as the client sees it: the platform layer tells its delegate that remote
// notifications were registered, with the device token's bytes, or that registering failed, as the messages
// "application:didRegisterForRemoteNotificationsWithDeviceToken:" and
// "application:didFailToRegisterForRemoteNotificationsWithError:". The delegate is held weakly.
class RoreDedApplication final : public InterposableObject {
public:
    static constexpr const char* didRegisterSelector = "application:didRegisterForRemoteNotificationsWithDeviceToken:";
    static constexpr const char* didFailSelector = "application:didFailToRegisterForRemoteNotificationsWithError:";
    using DeviceToken = std::vector<uint8_t>;

    static RoreDedApplication& shared();

    void setDelegate(const std::shared_ptr<InterposableObject>& delegate);
    std::shared_ptr<InterposableObject> delegate() const;

    // Arguments: this application, then the token bytes or the error's description.
    void didRegisterForRemoteNotifications(const DeviceToken& deviceToken);
    void didFailToRegisterForRemoteNotifications(const std::string& errorDescription);

private:
    RoreDedApplication();

    mutable roreded::GatedMutex m_lock;
    std::weak_ptr<InterposableObject> m_delegate;
};

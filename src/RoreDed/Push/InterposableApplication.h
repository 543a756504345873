#pragma once

#include "RoreDed/Interposition/RoreDedInterposition.h"
#include "RoreDed/Push/HostProgramDelegate.h"

#include <memory>

// The running application as an object of the client's interposition runtime: what a host reports (see
// RoreDedApplication) reaches its delegate as the messages
// "application:didRegisterForRemoteNotificationsWithDeviceToken:" and
// "application:didFailToRegisterForRemoteNotificationsWithError:", with this application, then the token's bytes or
// the error's description as their arguments. The delegate is held weakly; without one, the host program stands in
// (see hostProgramDelegate).
class InterposableApplication final : public InterposableObject {
public:
    static constexpr const char* didRegisterSelector = "application:didRegisterForRemoteNotificationsWithDeviceToken:";
    static constexpr const char* didFailSelector = "application:didFailToRegisterForRemoteNotificationsWithError:";

    static InterposableApplication& shared();

    void setDelegate(const std::shared_ptr<InterposableObject>& delegate);
    // The delegate the application set, else the host program's stand-in.
    std::shared_ptr<InterposableObject> delegate() const;

private:
    InterposableApplication();

    DelegateSlot m_delegate;
};

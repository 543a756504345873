#pragma once

#include "RoreDed/Interposition/RoreDedInterposition.h"
#include "RoreDed/Push/HostProgramDelegate.h"

#include <memory>

// The process's notification centre as an object of the client's interposition runtime: the application sets a
// delegate on it, and the responses a host delivers (see RoreDedNotificationCenter) reach the delegate as the
// message "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:", with this centre, the
// response and a completion handler as its arguments. The delegate is held weakly; without one, the host program
// stands in (see hostProgramDelegate). Setting it is itself a message, "setDelegate:", so the client can see every
// delegate before the centre does.
class InterposableNotificationCenter final : public InterposableObject {
public:
    static constexpr const char* delegateProtocol = "UNUserNotificationCenterDelegate";
    static constexpr const char* didReceiveResponseSelector
        = "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:";
    static constexpr const char* setDelegateSelector = "setDelegate:";

    static InterposableNotificationCenter& current();
    static const std::shared_ptr<InterposableClass>& centerClass();

    void setDelegate(const std::shared_ptr<InterposableObject>& delegate);
    // The delegate the application set, else the host program's stand-in.
    std::shared_ptr<InterposableObject> delegate() const;

private:
    InterposableNotificationCenter();

    DelegateSlot m_delegate;
};

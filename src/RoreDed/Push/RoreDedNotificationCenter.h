#pragma once

#include "RoreDed/Interposition/RoreDedInterposition.h"
#include "RoreDed/Push/RoreDedNotificationResponse.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <functional>
#include <memory>
#include <mutex>

// The process's notification centre: the application sets a delegate on it, and the platform layer hands it
// the user's responses to notifications, which it passes to the delegate as the message
// "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:". The delegate is held weakly.
// Setting it is itself a message, "setDelegate:", so the client can see every delegate before the centre does.
class RoreDedNotificationCenter final : public InterposableObject {
public:
    static constexpr const char* delegateProtocol = "UNUserNotificationCenterDelegate";
    static constexpr const char* didReceiveResponseSelector
        = "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:";
    static constexpr const char* setDelegateSelector = "setDelegate:";
    // Arguments of the did-receive message: the centre, the response and a completion handler.
    using CompletionHandler = std::function<void()>;

    static RoreDedNotificationCenter& current();
    static const std::shared_ptr<InterposableClass>& centerClass();

    void setDelegate(const std::shared_ptr<InterposableObject>& delegate);
    std::shared_ptr<InterposableObject> delegate() const;
    // Gives the response to the delegate; false when there is none or it does not take responses.
    bool deliverResponse(const RoreDedNotificationResponse& response, CompletionHandler completion = [] {});

private:
    RoreDedNotificationCenter();

    mutable roreded::GatedMutex m_lock;
    std::weak_ptr<InterposableObject> m_delegate;
};

#pragma once

#include "RoreDed/Interposition/RoreDedInterposition.h"
#include "RoreDed/Push/RoreDedNotificationResponse.h"
#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>

// Where the client learns of the user's responses to notifications and of the device token for remote
// notifications, both of which the platform reports only to the application's own delegates (the host program's
// stand-in while the application set none). It puts its own handlers in front of the delegates' (see
// RoreDedInterposition): its work runs first, then the original handler
// with the same arguments. The notification side is in place while the response bus has subscribers, or while
// an early response is to be held (prewarm); the application-delegate side while the token bus has any.
// A response that meets no subscriber while prewarmed is held, one at a time, for at most 30 seconds.
class PushNotificationPublisher {
public:
    static constexpr const char* swizzledSetDelegateSelector = "rd_swizzled_setDelegate:";
    static constexpr const char* swizzledDidRegisterSelector
        = "rd_swizzled_application:didRegisterForRemoteNotificationsWithDeviceToken:";
    static constexpr const char* swizzledDidFailSelector
        = "rd_swizzled_application:didFailToRegisterForRemoteNotificationsWithError:";
    static constexpr std::chrono::seconds pendingResponseLifetime{30};

    static PushNotificationPublisher& shared();

    RoreDedMulticastCallback<RoreDedNotificationResponse> onNotificationResponse;
    // Device tokens as lower-case hexadecimal text.
    RoreDedMulticastCallback<std::string> onDeviceToken;

    void prewarmNotificationResponseCapture();
    // The held early response, if it was held for at most 30 seconds; the slot is empty afterwards.
    std::optional<RoreDedNotificationResponse> consumePendingNotificationResponse();
    void discardPrewarmedNotificationResponseCapture();
    // Hands one response to the subscribers, or holds it while prewarmed without any.
    void deliver(const RoreDedNotificationResponse& response);
    // Puts the publisher in front of the did-receive handler of one delegate class, once per class.
    void swizzleNotificationDelegateMethods(const std::shared_ptr<InterposableClass>& delegateClass);

    // Tests move time by hand.
    void setClock(std::shared_ptr<roreded::Clock> clock);
    bool isDelegateSetterSwizzled() const;
    bool isAppDelegateSwizzled() const;

private:
    PushNotificationPublisher();

    void installNotificationDelegateSwizzles();
    void uninstallNotificationDelegateSwizzles();
    void exchangeDelegateSetter();
    void swizzleDelegateClassLocked(const std::shared_ptr<InterposableClass>& delegateClass);
    void performSwizzleAppDelegateMethods();
    void unswizzleAppDelegateMethods();
    RoreDedDate now() const;

    mutable roreded::GatedMutex m_delegateClassesLock;
    // Holding the classes keeps them, like the platform's classes, alive as long as the process.
    std::map<const InterposableClass*, std::shared_ptr<InterposableClass>> m_swizzledDelegateClasses;
    std::shared_ptr<InterposableClass> m_swizzledAppDelegateClass; // main loop only

    mutable roreded::GatedMutex m_stateLock;
    bool m_isDelegateSetterSwizzled = false;
    bool m_isPrewarmed = false;
    struct PendingResponse {
        RoreDedNotificationResponse response;
        RoreDedDate capturedAt;
    };
    std::optional<PendingResponse> m_pendingResponse;
    std::shared_ptr<roreded::Clock> m_clock = roreded::Clock::system();
};

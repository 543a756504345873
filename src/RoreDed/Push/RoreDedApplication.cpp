#include "RoreDed/Push/RoreDedApplication.h"

RoreDedApplication& RoreDedApplication::shared()
{
    // Never destroyed: a client torn down while the process exits still unsubscribes from it.
    static RoreDedApplication* application = new RoreDedApplication;
    return *application;
}

RoreDedApplication::RoreDedApplication() : InterposableObject(InterposableClass::make("NSApplication", rootObjectClass())) {}

void RoreDedApplication::setDelegate(const std::shared_ptr<InterposableObject>& delegate)
{
    std::lock_guard guard(m_lock);
    m_delegate = delegate;
}

std::shared_ptr<InterposableObject> RoreDedApplication::delegate() const
{
    std::lock_guard guard(m_lock);
    return m_delegate.lock();
}

void RoreDedApplication::didRegisterForRemoteNotifications(const DeviceToken& deviceToken)
{
    if (std::shared_ptr<InterposableObject> receiver = delegate())
        sendMessage(*receiver, didRegisterSelector, {static_cast<InterposableObject*>(this), deviceToken});
}

void RoreDedApplication::didFailToRegisterForRemoteNotifications(const std::string& errorDescription)
{
    if (std::shared_ptr<InterposableObject> receiver = delegate())
        sendMessage(*receiver, didFailSelector, {static_cast<InterposableObject*>(this), errorDescription});
}

#include "RoreDed/Push/InterposableApplication.h"

#include "RoreDed/Push/HostProgramDelegate.h"

InterposableApplication& InterposableApplication::shared()
{
    // Never destroyed: a client torn down while the process exits still unsubscribes from it.
    static InterposableApplication* application = new InterposableApplication;
    return *application;
}

InterposableApplication::InterposableApplication()
    : InterposableObject(InterposableClass::make("NSApplication", rootObjectClass()))
{
}

void InterposableApplication::setDelegate(const std::shared_ptr<InterposableObject>& delegate)
{
    std::lock_guard guard(m_lock);
    m_delegate = delegate;
}

std::shared_ptr<InterposableObject> InterposableApplication::delegate() const
{
    std::lock_guard guard(m_lock);
    std::shared_ptr<InterposableObject> set = m_delegate.lock();
    return set ? set : hostProgramDelegate();
}

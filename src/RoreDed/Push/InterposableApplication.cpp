#include "RoreDed/Push/InterposableApplication.h"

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
    m_delegate.set(delegate);
}

std::shared_ptr<InterposableObject> InterposableApplication::delegate() const
{
    return m_delegate.get();
}

/*
 * Keeps the one screen-detection handler behind a lock and passes each reported screen to a copy
 * of it, so that setting, replacing and calling it can happen on different threads.
 */
#include "RoreDed/Integrations/ApplicationScreenViewPublisher.h"

ApplicationScreenViewPublisher& ApplicationScreenViewPublisher::shared()
{
    // Never destroyed: a client torn down while the process exits still unsubscribes from it.
    static ApplicationScreenViewPublisher* publisher = new ApplicationScreenViewPublisher;
    return *publisher;
}

void ApplicationScreenViewPublisher::setAutoCaptureHandler(AutoCaptureHandler handler)
{
    std::lock_guard guard(m_handlerLock);
    m_autoCaptureHandler = std::move(handler);
}

bool ApplicationScreenViewPublisher::reportDetectedScreen(const std::string& screenName) const
{
    // The copy is called once the lock is released, so a handler can call setAutoCaptureHandler
    // itself without waiting on a lock its own thread holds.
    AutoCaptureHandler handler;
    {
        std::lock_guard guard(m_handlerLock);
        handler = m_autoCaptureHandler;
    }
    if (!handler)
        return false;
    roreded::runGuarded([&] { handler(screenName); }, "the screen auto-capture handler");
    return true;
}

bool ApplicationScreenViewPublisher::hasAutoCaptureHandler() const
{
    std::lock_guard guard(m_handlerLock);
    return static_cast<bool>(m_autoCaptureHandler);
}

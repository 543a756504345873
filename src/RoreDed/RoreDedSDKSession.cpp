// Sessions: the session id events carry, started and ended on request.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Session/RoreDedSessionManager.h"

std::optional<std::string> RoreDedSDK::getSessionId() const
{
    if (!setUpComponents())
        return std::nullopt;
    return m_sessionManager->getSessionId(true);
}

void RoreDedSDK::startSession()
{
    if (setUpComponents())
        m_sessionManager->startSession();
}

void RoreDedSDK::endSession()
{
    if (setUpComponents())
        m_sessionManager->endSession();
}

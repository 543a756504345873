/*
 * Sends the six level operations through one private method, which turns the weak client reference
 * into a strong one and calls captureLog on it. The operations differ only in the level they pass.
 */
#include "RoreDed/Logs/RoreDedLogger.h"

#include "RoreDed/RoreDedSDK.h"

RoreDedLogger::RoreDedLogger(std::weak_ptr<RoreDedSDK> client)
    : m_client(std::move(client))
{
}

// Attributes arrive by value and are moved on, so a caller's temporary map is not copied at this
// step.
void RoreDedLogger::trace(const std::string& body, std::optional<RoreDedProperties> attributes) const
{
    log(RoreDedLogSeverity::trace, body, std::move(attributes));
}

void RoreDedLogger::debug(const std::string& body, std::optional<RoreDedProperties> attributes) const
{
    log(RoreDedLogSeverity::debug, body, std::move(attributes));
}

void RoreDedLogger::info(const std::string& body, std::optional<RoreDedProperties> attributes) const
{
    log(RoreDedLogSeverity::info, body, std::move(attributes));
}

void RoreDedLogger::warn(const std::string& body, std::optional<RoreDedProperties> attributes) const
{
    log(RoreDedLogSeverity::warn, body, std::move(attributes));
}

void RoreDedLogger::error(const std::string& body, std::optional<RoreDedProperties> attributes) const
{
    log(RoreDedLogSeverity::error, body, std::move(attributes));
}

void RoreDedLogger::fatal(const std::string& body, std::optional<RoreDedProperties> attributes) const
{
    log(RoreDedLogSeverity::fatal, body, std::move(attributes));
}

void RoreDedLogger::log(RoreDedLogSeverity level, const std::string& body,
                        std::optional<RoreDedProperties> attributes) const
{
    // The strong reference lasts until captureLog returns, so the client cannot be destroyed
    // during the call even when its last other owner lets go on another thread.
    if (std::shared_ptr<RoreDedSDK> client = m_client.lock())
        client->captureLog(body, level, attributes);
}

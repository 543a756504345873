#pragma once

#include "RoreDed/Logs/RoreDedLogSeverity.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <memory>
#include <optional>
#include <string>

class RoreDedSDK;

// The application's structured logger: one operation per level, each the client's captureLog without trace fields.
// It holds the client weakly: it keeps no client alive, does nothing once its client is gone, and follows the
// client through close() and a later set-up as the client's own log operations do.
class RoreDedLogger {
public:
    explicit RoreDedLogger(std::weak_ptr<RoreDedSDK> client);

    void trace(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void debug(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void info(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void warn(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void error(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void fatal(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;

private:
    void log(RoreDedLogSeverity level, const std::string& body, std::optional<RoreDedProperties> attributes) const;

    const std::weak_ptr<RoreDedSDK> m_client;
};

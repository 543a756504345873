#pragma once

#include "RoreDed/Logs/RoreDedLogCapture.h"

#include <memory>
#include <optional>
#include <string>

// The application's structured logger: one operation per level, each a capture without trace fields. It holds the
// client's log capture weakly, so once the client is closed its calls do nothing.
class RoreDedLogger {
public:
    explicit RoreDedLogger(std::weak_ptr<RoreDedLogCapture> capture);

    void trace(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void debug(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void info(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void warn(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void error(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;
    void fatal(const std::string& body, std::optional<RoreDedProperties> attributes = std::nullopt) const;

private:
    void log(RoreDedLogSeverity level, const std::string& body, std::optional<RoreDedProperties> attributes) const;

    const std::weak_ptr<RoreDedLogCapture> m_capture;
};

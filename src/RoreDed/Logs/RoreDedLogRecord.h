#pragma once

#include "RoreDed/Logs/RoreDedLogSeverity.h"
#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One structured log line: the caller's message, level, attributes and trace fields, and the client's context at
// capture. Before-send hooks may change the public fields; the application state and both times are the
// client's own, fixed at construction. No lock: a record is built and changed on the capturing thread only, and
// read once it is stored.
class RoreDedLogRecord {
public:
    RoreDedLogRecord(std::string body, RoreDedLogSeverity level, RoreDedProperties attributes,
                     std::optional<std::string> traceId, std::optional<std::string> spanId,
                     std::optional<int64_t> traceFlags, std::string timeUnixNano, std::string observedTimeUnixNano,
                     std::optional<std::string> distinctId, std::optional<std::string> sessionId,
                     std::optional<std::string> screenName, std::optional<std::string> appState,
                     std::vector<std::string> featureFlagKeys);

    // The JSON object of the record's queue file.
    RoreDedProperties toStorageJSON() const;
    // The record of a queue file's object; null without a text "body". Missing or mistyped fields take their
    // fallbacks: level info, times now (`clock`), the rest empty. A time that is not a decimal count of
    // nanoseconds within 64 unsigned bits counts as missing.
    static std::shared_ptr<RoreDedLogRecord> fromStorageJSON(const RoreDedProperties& json,
                                                             const roreded::Clock& clock = *roreded::Clock::system());

    const std::optional<std::string>& appState() const { return m_appState; }
    const std::string& timeUnixNano() const { return m_timeUnixNano; }
    const std::string& observedTimeUnixNano() const { return m_observedTimeUnixNano; }

    std::string body;
    RoreDedLogSeverity level;
    RoreDedProperties attributes;
    std::optional<std::string> traceId;
    std::optional<std::string> spanId;
    std::optional<int64_t> traceFlags;
    std::optional<std::string> distinctId;
    std::optional<std::string> sessionId;
    std::optional<std::string> screenName;
    std::vector<std::string> featureFlagKeys;

private:
    std::optional<std::string> m_appState;
    std::string m_timeUnixNano;
    std::string m_observedTimeUnixNano;
};

namespace roreded {

// Whether the text is a decimal count of nanoseconds that fits 64 unsigned bits, as the upload requires.
bool isUnixNanoText(std::string_view text);

} // namespace roreded

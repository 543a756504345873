#pragma once

#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Utils/RoreDedUUID.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <memory>
#include <optional>
#include <string>

namespace roreded {

// An event travels in an upload body two levels down (inside the body object and its "batch" array), so it is
// stored, and sent, nesting no deeper than what is left to it there: what is stored always fits the body.
inline constexpr int eventMaximumNestingDepth = maximumJSONNestingDepth - 2;

} // namespace roreded

// One analytics event, from the moment it is built until it is written to the upload queue. It is shared by
// reference, and before-send transforms may change it in place; it takes no lock of its own.

class RoreDedEvent {
public:
    RoreDedEvent(std::string event, std::string distinctId, RoreDedProperties properties, RoreDedDate timestamp,
                 RoreDedUUID uuid, std::optional<std::string> apiKey = std::nullopt);

    // Its JSON form: "event", "distinct_id", "properties" (unchanged, not checked), "timestamp" in the millisecond
    // form, "uuid" in lower case, and "api_key" only when set.
    RoreDedProperties toJSON() const;
    // That form as stored: the text toJSONData(toJSON()) gives, written without copying the properties.
    RoreDedData jsonData() const;

    // An event from a stored record; nothing when the record has no text "event" or no text distinct id at the
    // top level or in its properties. A missing or unreadable time becomes the time of reading, a missing or
    // malformed identifier a fresh one.
    static std::shared_ptr<RoreDedEvent> fromJSON(const RoreDedProperties& json,
                                                  const roreded::Clock& clock = *roreded::Clock::system());

    std::string event;
    std::string distinctId;
    RoreDedProperties properties;
    RoreDedDate timestamp;
    RoreDedUUID uuid;
    std::optional<std::string> apiKey;
};

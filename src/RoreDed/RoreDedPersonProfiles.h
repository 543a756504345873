#pragma once

#include <cstdint>
#include <optional>

// When events process the person profile.
enum class RoreDedPersonProfiles : int64_t {
    never = 0,          // no event does; calls that need it are ignored with a message
    always = 1,         // every event does
    identifiedOnly = 2, // once the user is identified or person properties were set
};

namespace roreded {

// The case of that raw value; nothing outside 0 to 2.
inline std::optional<RoreDedPersonProfiles> personProfilesFromRawValue(int64_t rawValue)
{
    if (rawValue < 0 || rawValue > 2)
        return std::nullopt;
    return static_cast<RoreDedPersonProfiles>(rawValue);
}

} // namespace roreded

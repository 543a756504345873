#pragma once

#include <cstdint>
#include <string>

// What the network monitor knows of the path to the internet, as bits. The values are the ones the client has
// always used, so diagnostics and stored reports read the same everywhere.
using ReachabilityFlags = uint32_t;

namespace ReachabilityFlag {
inline constexpr ReachabilityFlags transientConnection = 0x1;
inline constexpr ReachabilityFlags reachable = 0x2;
inline constexpr ReachabilityFlags connectionRequired = 0x4;
inline constexpr ReachabilityFlags connectionOnTraffic = 0x8;
inline constexpr ReachabilityFlags interventionRequired = 0x10;
inline constexpr ReachabilityFlags connectionOnDemand = 0x20;
inline constexpr ReachabilityFlags isLocalAddress = 0x10000;
inline constexpr ReachabilityFlags isDirect = 0x20000;
// The path leaves over a mobile broadband (WWAN) modem.
inline constexpr ReachabilityFlags isWWAN = 0x40000;
} // namespace ReachabilityFlag

// The kind of connection the monitor reports.
enum class ReachabilityConnection {
    unavailable,
    wifi,
    cellular,
};

// Reachable when the reachable bit is set and no connection must be made first, or one is made automatically
// (on traffic or on demand) without the user; over a WWAN modem that is cellular, otherwise wifi.
ReachabilityConnection connectionForFlags(ReachabilityFlags flags);

// The flags as ten characters for diagnostics, such as "-R -------" for reachable alone.
std::string reachabilityFlagsDescription(ReachabilityFlags flags);

// "unavailable", "wifi" or "cellular".
const char* connectionName(ReachabilityConnection connection);

/*
 * Turns the raw path bits into the connection kind that gets reported, and both into text for
 * diagnostics; the functions are pure and keep no state.
 */
#include "RoreDed/Network/ReachabilityFlags.h"

ReachabilityConnection connectionForFlags(ReachabilityFlags flags)
{
    using namespace ReachabilityFlag;
    if (!(flags & reachable))
        return ReachabilityConnection::unavailable;
    // For example 0x6 (reachable, connectionRequired) is unavailable; with connectionOnDemand
    // added, 0x26, it is wifi; with interventionRequired on top, 0x36, it is unavailable again.
    bool connectsAutomatically = (flags & (connectionOnTraffic | connectionOnDemand)) && !(flags & interventionRequired);
    if ((flags & connectionRequired) && !connectsAutomatically)
        return ReachabilityConnection::unavailable;
    return (flags & isWWAN) ? ReachabilityConnection::cellular : ReachabilityConnection::wifi;
}

std::string reachabilityFlagsDescription(ReachabilityFlags flags)
{
    using namespace ReachabilityFlag;
    auto bit = [flags](ReachabilityFlags mask, char letter) { return (flags & mask) ? letter : '-'; };
    // The first column is a constant that no flag changes.
    std::string text = "-";
    text += bit(reachable, 'R');
    text += ' ';
    text += bit(connectionRequired, 'c');
    text += bit(transientConnection, 't');
    text += bit(interventionRequired, 'i');
    text += bit(connectionOnTraffic, 'C');
    text += bit(connectionOnDemand, 'D');
    text += bit(isLocalAddress, 'l');
    text += bit(isDirect, 'd');
    return text;
}

const char* connectionName(ReachabilityConnection connection)
{
    switch (connection) {
    case ReachabilityConnection::wifi:
        return "wifi";
    case ReachabilityConnection::cellular:
        return "cellular";
    // Leaves the switch, so a value outside the enum also reads "unavailable".
    case ReachabilityConnection::unavailable:
        break;
    }
    return "unavailable";
}

#pragma once

#include "RoreDed/Network/ReachabilityFlags.h"
#include "RoreDed/Utils/RoreDedExpected.h"

#include <cstdint>
#include <functional>

// Where the network monitor learns the machine's network state: the platform's routing tables in production,
// a scripted source in tests. Error codes are the system's (errno values).
class ReachabilitySource {
public:
    virtual ~ReachabilitySource() = default;

    // The flags of the path to the internet now, or the error that prevented reading them.
    virtual RoreDedExpected<ReachabilityFlags, int32_t> readFlags() = 0;
    // Subscribes to the system's changes of routes and links. Returns 0 or the error.
    virtual int32_t subscribe() = 0;
    // Starts calling `onChange` from a thread of its own whenever the state may have changed, until stopped.
    // Returns 0 or the error.
    virtual int32_t startWatching(std::function<void()> onChange) = 0;
    // Stops watching and drops the subscription; waits for a running `onChange` to return. Never call it from
    // `onChange` itself.
    virtual void stopWatching() = 0;
};

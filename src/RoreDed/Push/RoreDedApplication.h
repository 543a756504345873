#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The running application, which a host program reaches through the public headers: on this desktop the host
// stands in for the platform's push service and reports here that remote notifications were registered, with the
// device token, or that registering failed. It reports on its main loop (roreded::MainLoop::shared()), as a platform
// tells an application's delegate, since that is where the client, once set up, puts its handler in front. While
// the client's push subscriptions run, it registers each device token with the service for the current person.
class RoreDedApplication final {
public:
    using DeviceToken = std::vector<uint8_t>;

    static RoreDedApplication& shared();

    void didRegisterForRemoteNotifications(const DeviceToken& deviceToken);
    // Only said in the client's debug log.
    void didFailToRegisterForRemoteNotifications(const std::string& errorDescription);

private:
    RoreDedApplication() = default;
};

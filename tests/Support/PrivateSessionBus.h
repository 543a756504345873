#pragma once

#include "Support/TemporaryDirectory.h"

#include <string>
#include <sys/types.h>

// A private D-Bus message bus run by a real dbus-daemon for the object's lifetime. It listens on a socket in a
// temporary folder and knows no activatable services, so a name is only there when a test owns it.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon did not start; whyNot() then says why.
    const std::string& address() const { return m_address; }
    const std::string& whyNot() const { return m_whyNot; }

private:
    TemporaryDirectory m_folder;
    pid_t m_daemon = -1;
    std::string m_address;
    std::string m_whyNot;
};

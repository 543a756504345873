#pragma once

#include "Support/HelperProgram.h"
#include "Support/TemporaryDirectory.h"

#include <string>

// A private D-Bus message bus run by a real dbus-daemon for the object's lifetime. It listens on a socket in a
// temporary folder and knows no activatable services, so a name is only there when a test owns it.
class PrivateSessionBus {
public:
    PrivateSessionBus();

    // Empty when the daemon did not start; whyNot() then says why.
    const std::string& address() const { return m_address; }
    const std::string& whyNot() const { return m_whyNot; }

private:
    TemporaryDirectory m_folder;
    // The daemon prints its address once it listens.
    HelperProgram m_daemon;
    std::string m_address;
    std::string m_whyNot;
};

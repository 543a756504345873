#pragma once

#include "Support/HelperProgram.h"

#include <string>

// A private X server (Xvfb) for tests that need a real X11 display. It picks a free display number itself and
// is stopped when the object goes. `DISPLAY` is not changed: callers pass `name()` where they need it.
class VirtualDisplay {
public:
    VirtualDisplay(int width = 1280, int height = 800);

    bool isRunning() const { return !m_name.empty(); }
    // Why the server is not running, with what it wrote.
    const std::string& whyNot() const { return m_server.whyNot(); }
    // For example ":99".
    const std::string& name() const { return m_name; }

private:
    // Xvfb writes the display number it chose once it accepts connections.
    HelperProgram m_server;
    std::string m_name;
};

#pragma once

#include <string>
#include <sys/types.h>

// A private X server (Xvfb) for tests that need a real X11 display. It picks a free display number itself and
// is stopped when the object goes. `DISPLAY` is not changed: callers pass `name()` where they need it.
class VirtualDisplay {
public:
    VirtualDisplay(int width = 1280, int height = 800);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool isRunning() const { return m_pid > 0; }
    // For example ":99".
    const std::string& name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

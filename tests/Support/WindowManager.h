#pragma once

#include "Support/HelperProgram.h"

#include <string>

// Openbox managing the screen of `display`, waited for until it holds the window manager's selection: windows
// mapped before then would go unmanaged for a while.
class WindowManager : public HelperProgram {
public:
    explicit WindowManager(const std::string& display);
};

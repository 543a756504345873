#pragma once

#include "Support/HelperProgram.h"

#include <string>

// Whether some client owns the X selection on `display`: window managers (WM_S0) and tray hosts
// (_NET_SYSTEM_TRAY_S0) take theirs once they manage the screen.
HelperProgram::Provided ownsSelection(const std::string& display, const std::string& selection);

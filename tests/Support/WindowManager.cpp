/*
 * Starts openbox and counts it as ready once WM_S0 has an owner.
 */
#include "Support/WindowManager.h"

#include "Support/SelectionOwner.h"

WindowManager::WindowManager(const std::string& display)
    : HelperProgram({"openbox"}, {"DISPLAY=" + display}, ownsSelection(display, "WM_S0"))
{
}

#pragma once

class QWidget;

// Window-manager hints that Qt has no portable call for.
namespace WindowHints {

// Asks the window manager to show `window` on every virtual desktop and to leave it out of the task bar and the
// pager. Creates the native window; call before the window is first shown. Does nothing outside X11.
void keepOnAllDesktopsOutOfTaskBar(QWidget* window);

} // namespace WindowHints

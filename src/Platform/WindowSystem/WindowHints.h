#pragma once

class QWidget;

// Window-manager hints that Qt has no portable call for.
namespace WindowHints {

// Asks the window manager to show `window` on every virtual desktop and to leave it out of the task bar and the
// pager. Creates the native window; call before each showing, as window managers forget these hints when a window
// is hidden. Does nothing outside X11.
void keepOnAllDesktopsOutOfTaskBar(QWidget* window);

// Whether a compositing manager blends the windows of `window`'s screen, so that translucent pixels show what lies
// behind them. On X11 a compositor owns the selection _NET_WM_CM_S<screen>; without one the X server shows
// translucent pixels as if they were opaque, dark where they are transparent. Other platforms (Wayland, offscreen)
// always compose, so the answer there is true. Creates the native window.
bool compositingManagerRunning(QWidget* window);

} // namespace WindowHints

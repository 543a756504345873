#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <Qt>

// The rules that decide where the floating panel opens and when it shows or hides, kept free of windows
// so they can be checked on their own.

enum class PanelAction { show, hide, none };

// The tray icon's click and the hot key: show a hidden panel, hide a visible one unless it is pinned.
PanelAction toggleAction(bool panelVisible, bool pinned);

enum class ClickTarget { panel, trayIcon, elsewhere };

// A mouse press that reaches the application hides a visible, unpinned panel unless it lands on the panel
// itself or on the tray icon (whose own click toggles the panel).
bool outsideClickHidesPanel(bool panelVisible, bool pinned, ClickTarget target);

// Super+Shift+C, whatever other modifiers are down. Super is Qt's Meta modifier on this desktop.
bool isPanelHotKey(Qt::KeyboardModifiers modifiers, int key);

// Top-left corner for the panel: centred under the tray icon with its top edge 4 px below it, or 4 px above it
// when the tray sits in the lower half of the screen; never nearer than 10 px to the screen's left or right edge, and
// kept inside the screen's available area. Without a known icon position, the icon counts as the screen's top-left
// corner.
QPoint panelOrigin(const QRect& trayIcon, const QSize& panelSize, const QRect& availableScreen);

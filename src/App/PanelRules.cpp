/*
 * Decides what a toggle, a click or a key press means for the panel, and where the panel goes. The
 * functions keep no state and touch no window. Callers pass in the current visibility, pinning and
 * geometry.
 */
#include "App/PanelRules.h"

#include <algorithm>

namespace {

constexpr int gapToIcon = 4;
constexpr int screenMargin = 10;

} // namespace

PanelAction toggleAction(bool panelVisible, bool pinned)
{
    if (!panelVisible)
        return PanelAction::show;
    return pinned ? PanelAction::none : PanelAction::hide;
}

bool outsideClickHidesPanel(bool panelVisible, bool pinned, ClickTarget target)
{
    return panelVisible && !pinned && target == ClickTarget::elsewhere;
}

bool isPanelHotKey(Qt::KeyboardModifiers modifiers, int key)
{
    const Qt::KeyboardModifiers required = Qt::MetaModifier | Qt::ShiftModifier;
    // Further modifiers, such as Control, do not prevent a match.
    return (modifiers & required) == required && key == Qt::Key_C;
}

QPoint panelOrigin(const QRect& trayIcon, const QSize& panelSize, const QRect& availableScreen)
{
    const QRect icon = trayIcon.isValid() ? trayIcon : QRect(availableScreen.topLeft(), QSize(0, 0));
    const int centredX = icon.x() + icon.width() / 2 - panelSize.width() / 2;
    const int rightmostX = availableScreen.right() + 1 - screenMargin - panelSize.width();
    // On a screen 1920 wide starting at 0, a 320 wide panel centred at 1732 moves back to 1590.
    int x = std::min(centredX, rightmostX);
    // Applied last, so the left margin wins when the panel is too wide for both.
    x = std::max(x, availableScreen.left() + screenMargin);

    const bool trayAtBottom = icon.y() + icon.height() / 2 > availableScreen.y() + availableScreen.height() / 2;
    int y = trayAtBottom ? icon.top() - gapToIcon - panelSize.height() : icon.bottom() + 1 + gapToIcon;
    const int lowestY = availableScreen.bottom() + 1 - panelSize.height();
    // The inner max keeps clamp's bounds in order when the panel is taller than the screen; its
    // top then stays visible.
    y = std::clamp(y, availableScreen.top(), std::max(availableScreen.top(), lowestY));
    return {x, y};
}

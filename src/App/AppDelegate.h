#pragma once

#include "App/PanelRules.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class AppEnvironment;
class FloatingPanel;
class GlobalHotKey;
class MenuBarPanelView;
class QMenu;
class QSystemTrayIcon;
class QWindow;

// Builds the tray application at launch and owns the floating panel: its placement under the tray icon, its
// visibility and its pinned state. It also routes files opened with the application, and a second launch, to the
// main window. Lives on the GUI thread.
class AppDelegate final : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(AppEnvironment& environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The delegate of the running application; null before launch.
    static AppDelegate* shared();

    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    // The tray icon's menu, for trays that deliver no click: the panel, the main window and Quit.
    QMenu* statusMenu() const { return m_statusMenu.get(); }
    FloatingPanel* panel() const { return m_panel.get(); }
    MenuBarPanelView* panelView() const;
    bool isPinned() const { return m_isPinned; }

    // The launch sequence; run once, after the application object exists.
    void applicationDidFinishLaunching();

    // The tray icon's action and the hot key's effect.
    void togglePanel();
    // Places the panel under the tray icon and brings it forward. While it shows, it is placed again at every
    // change of its size, so that it stays on screen as its rows come and go. Without a tray icon it does nothing.
    void showPanel();
    // Hides the panel unless it is pinned.
    void hidePanel();

    // Files handed to the running application (a file manager's "open with", or a second launch with files).
    void openFiles(const std::vector<std::filesystem::path>& files);
    // The application was launched again while running. Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool hasVisibleWindows() const;

    // Sees every mouse press and key press that reaches the application's windows: the outside-click rule and
    // the hot key inside the application. A matching hot key is swallowed, and so is Escape when it closes the panel.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createStatusItem();
    void createStatusMenu();
    void watchForTray();
    void createPanel();
    void placePanel();
    QRect trayIconRect() const;
    void installEventMonitors();
    void openMainWindowFromPanel(const std::vector<std::filesystem::path>& files);
    void applyPanelAction(PanelAction action);
    ClickTarget clickTarget(const QWindow* window) const;

    AppEnvironment& m_environment;
    std::unique_ptr<QMenu> m_statusMenu;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    // Where the pointer was when the tray icon was last used: where the icon is, on trays that do not say.
    std::optional<QPoint> m_pointerAtIconUse;
    QTimer m_trayWatch;
    std::unique_ptr<FloatingPanel> m_panel;
    std::unique_ptr<GlobalHotKey> m_globalHotKey;
    bool m_isPinned = false;
};

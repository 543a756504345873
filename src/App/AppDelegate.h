#pragma once

#include "App/PanelRules.h"

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <memory>
#include <vector>

class AppEnvironment;
class FloatingPanel;
class GlobalHotKey;
class MenuBarPanelView;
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
    FloatingPanel* panel() const { return m_panel.get(); }
    MenuBarPanelView* panelView() const;
    bool isPinned() const { return m_isPinned; }

    // The launch sequence; run once, after the application object exists.
    void applicationDidFinishLaunching();

    // The tray icon's action and the hot key's effect.
    void togglePanel();
    // Places the panel under the tray icon and brings it forward.
    void showPanel();
    // Hides the panel unless it is pinned.
    void hidePanel();

    // Files handed to the running application (a file manager's "open with", or a second launch with files).
    void openFiles(const std::vector<std::filesystem::path>& files);
    // The application was launched again while running. Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool hasVisibleWindows() const;

    // Sees every mouse press and key press that reaches the application's windows: the outside-click rule and
    // the hot key inside the application. A matching hot key is swallowed.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createStatusItem();
    void createPanel();
    void installEventMonitors();
    void openMainWindowFromPanel(const std::vector<std::filesystem::path>& files);
    void applyPanelAction(PanelAction action);
    ClickTarget clickTarget(const QWindow* window) const;

    AppEnvironment& m_environment;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    std::unique_ptr<FloatingPanel> m_panel;
    std::unique_ptr<GlobalHotKey> m_globalHotKey;
    bool m_isPinned = false;
};

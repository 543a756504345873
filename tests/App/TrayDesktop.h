#pragma once

// What the desktop tests of the tray application run on: a private X server with a window manager, a tray host of
// the test's choosing and a private session bus, the application's delegate, and synthetic input driven the way a
// person would use the desktop.

#include "App/AppDelegate.h"
#include "App/FloatingPanel.h"
#include "App/SecondLaunch.h"
#include "App/SystemAppEnvironment.h"
#include "Platform/SingleInstance/SingleInstanceChannel.h"
#include "Support/HelperProgram.h"
#include "Support/PrivateSessionBus.h"
#include "Support/TemporaryDirectory.h"
#include "Support/VirtualDisplay.h"
#include "Support/WindowManager.h"

#include <QApplication>
#include <QColor>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>

inline constexpr int desktopWaitMs = 10000;

void xdotool(const QStringList& arguments);
void clickAt(QPoint point, int button = 1);
void pressKey(const QString& keys);
// Presses and releases one key and waits until this application has handled its release; false when no release
// arrived within the desktop's wait.
bool pressKeyAndAwaitRelease(const QString& key);
void pressHotKey();
// What the screen shows at `point`, as a person would see it.
QColor screenPixel(QPoint point);
void saveScreenshot(const QString& name, const QRect& area = QRect());
// Whether the panel window's hints keep it on every desktop and out of the task bar and pager, as the window
// manager has them now.
bool panelHintsHeld(const FloatingPanel& panel);
// Drops three files (which need not exist) on the panel's drop zone.
void dropThreeFilesOnPanel(AppDelegate& delegate, const TemporaryDirectory& folder);
// Where the panel's card lies on screen: the window without the room for its shadow.
QRect cardOnScreen(const FloatingPanel& panel);

class TrayDesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    bool panelVisible() const { return m_delegate.panel()->isVisible(); }

    static inline VirtualDisplay* s_display = nullptr;
    static inline PrivateSessionBus* s_bus = nullptr;
    static inline TemporaryDirectory* s_config = nullptr;
    static inline TemporaryDirectory* s_runtime = nullptr;

    int m_argc = 1;
    char m_arg0[32] = "TrayDesktopTests";
    char* m_argv[2] = {m_arg0, nullptr};
    WindowManager m_windowManager{s_display->name()};
    // Started by each test, when and as it needs; the host stops before the watcher it registered with.
    std::optional<HelperProgram> m_trayWatcher;
    std::optional<HelperProgram> m_trayHost;
    QApplication m_application{m_argc, m_argv};
    SystemAppEnvironment m_environment;
    AppDelegate m_delegate{m_environment};
    SingleInstanceChannel m_channel{singleInstanceName()};
};

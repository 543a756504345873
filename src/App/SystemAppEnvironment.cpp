/*
 * Implements the application's environment by passing requests on to shared services, free
 * functions and Qt. The only state it keeps between calls is the set of lines already reported.
 * Main-window requests go through one shared controller, whose window pointer is checked for null
 * before it is used.
 */
#include "App/SystemAppEnvironment.h"

#include "App/AnalyticsSetup.h"
#include "App/MainWindowController.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "Platform/Desktop/Thumbnailer.h"
#include "Platform/HotKey/GlobalHotKey.h"
#include "Services/NotificationManager.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cstdio>

SystemAppEnvironment::SystemAppEnvironment() = default;
SystemAppEnvironment::~SystemAppEnvironment() = default;

void SystemAppEnvironment::startAnalytics()
{
    ::startAnalytics(makeAnalyticsConfiguration());
}

void SystemAppEnvironment::requestNotificationPermission()
{
    NotificationManager::requestAuthorization();
}

ConversionSettingsStore& SystemAppEnvironment::settingsStore()
{
    return ConversionSettingsStore::shared();
}

MenuBarPanelView::Environment SystemAppEnvironment::panelEnvironment()
{
    return {QtMainQueue::shared(), Thumbnailer::shared(), PanelBatchServices::system()};
}

bool SystemAppEnvironment::systemTrayAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

std::unique_ptr<GlobalHotKey> SystemAppEnvironment::createGlobalHotKey()
{
    // The leading :: selects the free function; without it the name would resolve to this member,
    // which would call itself without end.
    return ::createGlobalHotKey();
}

void SystemAppEnvironment::showMainWindow(const std::vector<std::filesystem::path>& files, SidebarTab tab)
{
    MainWindowController::shared().showWindow(files, tab);
}

bool SystemAppEnvironment::mainWindowVisible()
{
    QWidget* window = MainWindowController::shared().window();
    // Qt still counts a minimised window as visible, so that state is excluded separately; having
    // no window gives false.
    return window && window->isVisible() && !window->isMinimized();
}

void SystemAppEnvironment::activateMainWindow()
{
    if (QWidget* window = MainWindowController::shared().window()) {
        window->raise();
        window->activateWindow();
    }
}

void SystemAppEnvironment::quit()
{
    QApplication::quit();
}

void SystemAppEnvironment::report(const QString& line)
{
    // The whole text is compared, so a line that differs only in a number counts as new and is
    // printed.
    if (m_reported.contains(line))
        return;
    m_reported.insert(line);
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

#pragma once

#include "Features/MenuBarPanel/MenuBarPanelView.h"
#include "Models/ConversionOptions.h"

#include <QString>

#include <filesystem>
#include <memory>
#include <vector>

class ConversionSettingsStore;
class GlobalHotKey;

// Everything the application delegate reaches outside its own windows. The application runs on the system's
// pieces; tests hand in fakes that record what was asked of them.
class AppEnvironment {
public:
    virtual ~AppEnvironment() = default;

    // Sets up the analytics client for this process.
    virtual void startAnalytics() = 0;
    virtual void requestNotificationPermission() = 0;
    virtual ConversionSettingsStore& settingsStore() = 0;
    virtual MenuBarPanelView::Environment panelEnvironment() = 0;
    virtual bool systemTrayAvailable() = 0;
    virtual std::unique_ptr<GlobalHotKey> createGlobalHotKey() = 0;
    // Brings up the main window on `tab`, with `files` queued.
    virtual void showMainWindow(const std::vector<std::filesystem::path>& files, SidebarTab tab) = 0;
    virtual bool mainWindowVisible() = 0;
    // Brings the application's visible main window forward without changing its page.
    virtual void activateMainWindow() = 0;
    virtual void quit() = 0;
    // Tells the user, once, about something that works less well than it should on this desktop.
    virtual void report(const QString& line) = 0;
};

/*
 * Declares the environment whose overrides connect the application to its real services, and which
 * remembers the lines it has reported.
 */
#pragma once

#include "App/AppEnvironment.h"

#include <QSet>

// The application's environment: the shared store, the desktop's services and the main-window controller.
class SystemAppEnvironment final : public AppEnvironment {
public:
    SystemAppEnvironment();
    ~SystemAppEnvironment() override;

    void startAnalytics() override;
    void requestNotificationPermission() override;
    ConversionSettingsStore& settingsStore() override;
    MenuBarPanelView::Environment panelEnvironment() override;
    bool systemTrayAvailable() override;
    std::unique_ptr<GlobalHotKey> createGlobalHotKey() override;
    void showMainWindow(const std::vector<std::filesystem::path>& files, SidebarTab tab) override;
    bool mainWindowVisible() override;
    void activateMainWindow() override;
    void quit() override;
    void report(const QString& line) override;

private:
    // Lines report() has already printed. Nothing is removed from the set, so a repeated line
    // stays silent for as long as this object lives.
    QSet<QString> m_reported;
};

#pragma once

#include "DesktopServiceRecorder.h"
#include "Support/PrivateSessionBus.h"

#include <gtest/gtest.h>

// A private bus with two connections: the application's side, and the desktop's side that may own the
// notification and file-manager names with recording stand-ins.
class DesktopBusFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void ownNotificationService();
    void ownFileManager();
    // Waits until the application's connection has received the answers to every call the file manager got so far.
    void syncWithFileManager();

    PrivateSessionBus m_bus;
    QDBusConnection m_application{QString()};
    QDBusConnection m_desktop{QString()};
    NotificationServiceRecorder m_notifications;
    FileManagerRecorder m_fileManager;
};

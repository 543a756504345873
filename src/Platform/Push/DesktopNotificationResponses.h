#pragma once

#include "Platform/Push/PushEvents.h"

#include <QDBusConnection>
#include <QObject>

#include <map>

// The desktop's side of notification responses: shows notifications for push messages through the freedesktop
// notification service, and turns the service's ActionInvoked signal (the default action when the notification
// itself is clicked) and NotificationClosed by the user into responses reported to the application's PushEvents.
// Only notifications posted here are answered for; the service's signals for other programs' notifications are
// ignored.
class DesktopNotificationResponses final : public QObject {
    Q_OBJECT

public:
    DesktopNotificationResponses(QDBusConnection bus, PushEvents& events, QObject* parent = nullptr);

    // Posts the notification of a push message; the user's response to it is reported.
    void showPushNotification(const PushNotification& notification);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    void respond(uint id, const std::string& actionKey, bool dismissed);

    QDBusConnection m_bus;
    PushEvents& m_events;
    std::map<uint, PushNotification> m_posted;
};

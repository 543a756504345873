#pragma once

#include "RoreDed/Push/RoreDedNotificationResponse.h"

#include <QDBusConnection>
#include <QObject>

#include <map>

// The desktop's side of notification responses: shows notifications for push messages through the freedesktop
// notification service, and turns the service's ActionInvoked signal (the default action when the notification
// itself is clicked) and NotificationClosed by the user into responses that the client's notification centre
// hands to the application's delegate. Only notifications posted here are answered for; the service's signals
// for other programs' notifications are ignored.
class DesktopNotificationResponses final : public QObject {
    Q_OBJECT

public:
    explicit DesktopNotificationResponses(QDBusConnection bus, QObject* parent = nullptr);

    // Posts the notification of a push message; its response reaches the centre as one to a push trigger.
    void showPushNotification(const RoreDedNotificationContent& content, const QString& messageIdentifier);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    void respond(uint id, const std::string& actionIdentifier);

    QDBusConnection m_bus;
    std::map<uint, RoreDedNotificationRequest> m_posted;
};

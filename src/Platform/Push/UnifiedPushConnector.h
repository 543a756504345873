#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

class DesktopNotificationResponses;
class PushEvents;

// The application's UnifiedPush connector on the session bus (org.unifiedpush.Connector1 at
// /org/unifiedpush/Connector). It registers with the first distributor found on the bus and reports the endpoint
// the distributor hands back, or why there is none, to the application's PushEvents; each push message, a JSON
// object with "title", "subtitle", "body" and the sender's data, is shown through the desktop's notification
// service. Without a distributor, registering fails and says so.
class UnifiedPushConnector final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Connector1")

public:
    static constexpr const char* objectPath = "/org/unifiedpush/Connector";
    static constexpr const char* distributorPrefix = "org.unifiedpush.Distributor.";

    UnifiedPushConnector(QDBusConnection bus, DesktopNotificationResponses& notifications, PushEvents& events,
                         QString instanceToken, QObject* parent = nullptr);

    // Exports the connector and asks a distributor for an endpoint; the answer arrives through the event loop.
    void registerWithDistributor(const QString& description);

public slots:
    void NewEndpoint(const QString& token, const QString& endpoint);
    void Message(const QString& token, const QByteArray& message, const QString& messageIdentifier);
    void Unregistered(const QString& token);

private:
    QDBusConnection m_bus;
    DesktopNotificationResponses& m_notifications;
    PushEvents& m_events;
    const QString m_instanceToken;
};

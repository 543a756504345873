/*
 * Finds a push distributor on the bus, registers with it and takes its calls back over D-Bus.
 * Registration is asynchronous: the reply to Register only brings refusals to light, while the
 * endpoint arrives in a separate NewEndpoint call. Every incoming call carries the instance token
 * given at registration, and one with another token is dropped. Accepted messages are parsed and
 * handed to the notification side, while endpoints and failures go to PushEvents.
 */
#include "Platform/Push/UnifiedPushConnector.h"

#include "Platform/Push/DesktopNotificationResponses.h"
#include "Platform/Push/PushEvents.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QJsonDocument>
#include <QJsonObject>

UnifiedPushConnector::UnifiedPushConnector(QDBusConnection bus, DesktopNotificationResponses& notifications,
                                           PushEvents& events, QString instanceToken, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_notifications(notifications)
    , m_events(events)
    , m_instanceToken(std::move(instanceToken))
{
}

void UnifiedPushConnector::registerWithDistributor(const QString& description)
{
    // Exported before Register is sent, so that the object is already there when the distributor
    // calls back.
    m_bus.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportAllSlots);
    QString distributor;
    // A connection that is not open gives no interface; the name then stays empty and ends in the
    // failure below.
    if (QDBusConnectionInterface* names = m_bus.interface())
        for (const QString& name : names->registeredServiceNames().value())
            if (name.startsWith(QLatin1String(distributorPrefix))) {
                distributor = name;
                break;
            }
    if (distributor.isEmpty()) {
        m_events.didFailToRegister("no UnifiedPush distributor is installed");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(distributor, QStringLiteral("/org/unifiedpush/Distributor"),
                                                       QStringLiteral("org.unifiedpush.Distributor1"),
                                                       QStringLiteral("Register"));
    // The connection's unique bus name tells the distributor where to call back, and the token is
    // what the slots below compare.
    call << m_bus.baseService() << m_instanceToken << description;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
        QDBusPendingReply<QString, QString> reply = *answered;
        // Two kinds of failure are told apart: a D-Bus error brings its own message, while a
        // distributor that answers but refuses gives its reason as the second value. Success
        // reports nothing here.
        if (reply.isError())
            m_events.didFailToRegister(reply.error().message().toStdString());
        else if (reply.argumentAt<0>() != QLatin1String("REGISTRATION_SUCCEEDED"))
            m_events.didFailToRegister(reply.argumentAt<1>().toStdString());
        answered->deleteLater();
    });
}

// This slot and the two below are exported under their own names, so renaming one or changing its
// parameters changes the D-Bus interface.
void UnifiedPushConnector::NewEndpoint(const QString& token, const QString& endpoint)
{
    if (token != m_instanceToken)
        return;
    m_events.didRegister(endpoint.toStdString());
}

void UnifiedPushConnector::Message(const QString& token, const QByteArray& message, const QString& messageIdentifier)
{
    if (token != m_instanceToken)
        return;
    // Bytes that do not parse, or that hold an array instead of an object, are dropped without a
    // notification.
    QJsonDocument document = QJsonDocument::fromJson(message);
    if (!document.isObject())
        return;
    QJsonObject object = document.object();
    // A text that is missing or not a string becomes empty, so {"title":"Hi"} still shows with an
    // empty body; the unparsed bytes go along for the sender's other data.
    m_notifications.showPushNotification({messageIdentifier.toStdString(), object.value(QLatin1String("title")).toString().toStdString(),
                                          object.value(QLatin1String("subtitle")).toString().toStdString(),
                                          object.value(QLatin1String("body")).toString().toStdString(),
                                          message.toStdString()});
}

// Losing a registration is reported like a failed one, so didFailToRegister can also follow an
// earlier didRegister.
void UnifiedPushConnector::Unregistered(const QString& token)
{
    if (token == m_instanceToken)
        m_events.didFailToRegister("the distributor unregistered the application");
}

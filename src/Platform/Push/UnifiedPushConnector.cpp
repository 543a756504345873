#include "Platform/Push/UnifiedPushConnector.h"

#include "Platform/Push/DesktopNotificationResponses.h"
#include "RoreDed/Push/RoreDedApplication.h"
#include "RoreDed/Utils/JSONUtils.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

std::string takeText(RoreDedProperties& object, const char* key)
{
    auto entry = object.find(key);
    if (entry == object.end())
        return {};
    const std::string* text = entry->second.getIf<std::string>();
    std::string value = text ? *text : std::string();
    object.erase(entry);
    return value;
}

} // namespace

UnifiedPushConnector::UnifiedPushConnector(QDBusConnection bus, DesktopNotificationResponses& notifications,
                                           QString instanceToken, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_notifications(notifications)
    , m_instanceToken(std::move(instanceToken))
{
}

void UnifiedPushConnector::registerWithDistributor(const QString& description)
{
    m_bus.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportAllSlots);
    QString distributor;
    if (QDBusConnectionInterface* names = m_bus.interface())
        for (const QString& name : names->registeredServiceNames().value())
            if (name.startsWith(QLatin1String(distributorPrefix))) {
                distributor = name;
                break;
            }
    if (distributor.isEmpty()) {
        RoreDedApplication::shared().didFailToRegisterForRemoteNotifications("no UnifiedPush distributor is installed");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(distributor, QStringLiteral("/org/unifiedpush/Distributor"),
                                                       QStringLiteral("org.unifiedpush.Distributor1"),
                                                       QStringLiteral("Register"));
    call << m_bus.baseService() << m_instanceToken << description;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* answered) {
        QDBusPendingReply<QString, QString> reply = *answered;
        if (reply.isError())
            RoreDedApplication::shared().didFailToRegisterForRemoteNotifications(reply.error().message().toStdString());
        else if (reply.argumentAt<0>() != QLatin1String("REGISTRATION_SUCCEEDED"))
            RoreDedApplication::shared().didFailToRegisterForRemoteNotifications(reply.argumentAt<1>().toStdString());
        answered->deleteLater();
    });
}

void UnifiedPushConnector::NewEndpoint(const QString& token, const QString& endpoint)
{
    if (token != m_instanceToken)
        return;
    QByteArray bytes = endpoint.toUtf8();
    RoreDedApplication::shared().didRegisterForRemoteNotifications(
        RoreDedApplication::DeviceToken(bytes.begin(), bytes.end()));
}

void UnifiedPushConnector::Message(const QString& token, const QByteArray& message, const QString& messageIdentifier)
{
    if (token != m_instanceToken)
        return;
    std::optional<RoreDedProperties> object = fromJSONData(std::string_view(message.constData(), message.size()));
    if (!object)
        return;
    RoreDedNotificationContent content;
    content.title = takeText(*object, "title");
    content.subtitle = takeText(*object, "subtitle");
    content.body = takeText(*object, "body");
    content.userInfo = std::move(*object);
    m_notifications.showPushNotification(content, messageIdentifier);
}

void UnifiedPushConnector::Unregistered(const QString& token)
{
    if (token == m_instanceToken)
        RoreDedApplication::shared().didFailToRegisterForRemoteNotifications("the distributor unregistered the application");
}

#include "Platform/Push/DesktopNotificationResponses.h"

#include "RoreDed/Push/RoreDedNotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// NotificationClosed's reason when the user dismissed the notification.
constexpr uint dismissedByUser = 2;

} // namespace

DesktopNotificationResponses::DesktopNotificationResponses(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    // D-Bus signals reach Qt slots only through their signatures.
    m_bus.connect(QString(), path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(QString(), path, interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
}

void DesktopNotificationResponses::showPushNotification(const RoreDedNotificationContent& content,
                                                        const QString& messageIdentifier)
{
    QDBusMessage notify = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QString body = QString::fromStdString(content.subtitle.empty() ? content.body : content.subtitle + "\n" + content.body);
    notify << QStringLiteral("Vemblark") << 0u << QStringLiteral("vemblark") << QString::fromStdString(content.title)
           << body
           << QStringList{QString::fromLatin1(RoreDedNotificationResponse::defaultActionIdentifier), QStringLiteral("Open")}
           << QVariantMap() << -1;
    RoreDedNotificationRequest request{messageIdentifier.toStdString(), content, RoreDedNotificationTrigger::push};
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request = std::move(request)](QDBusPendingCallWatcher* answered) {
                QDBusPendingReply<uint> reply = *answered;
                if (!reply.isError())
                    m_posted[reply.value()] = request;
                answered->deleteLater();
            });
}

void DesktopNotificationResponses::onActionInvoked(uint id, const QString& actionKey)
{
    respond(id, actionKey.toStdString());
}

void DesktopNotificationResponses::onNotificationClosed(uint id, uint reason)
{
    if (reason == dismissedByUser)
        respond(id, RoreDedNotificationResponse::dismissActionIdentifier);
    else
        m_posted.erase(id);
}

void DesktopNotificationResponses::respond(uint id, const std::string& actionIdentifier)
{
    auto posted = m_posted.find(id);
    if (posted == m_posted.end())
        return;
    RoreDedNotificationResponse response{posted->second, actionIdentifier};
    // One response per notification: a close that follows an action is not a dismissal.
    m_posted.erase(posted);
    RoreDedNotificationCenter::current().deliverResponse(response);
}

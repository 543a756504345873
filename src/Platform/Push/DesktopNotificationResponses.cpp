/*
 * Posts push messages to the desktop's notification service and matches the service's later
 * signals to them by notification id. The id is known only once the asynchronous Notify call is
 * answered, and from then on m_posted keeps the message under it. A signal looks its id up there,
 * and the entry goes when the user responds or the notification closes otherwise.
 */
#include "Platform/Push/DesktopNotificationResponses.h"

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

DesktopNotificationResponses::DesktopNotificationResponses(QDBusConnection bus, PushEvents& events, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_events(events)
{
    // D-Bus signals reach Qt slots only through their signatures.
    m_bus.connect(QString(), path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(QString(), path, interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
}

void DesktopNotificationResponses::showPushNotification(const PushNotification& notification)
{
    QDBusMessage notify = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // A subtitle goes on a line of its own above the body: "Today" and "Lunch at noon" become
    // "Today\nLunch at noon".
    QString body = QString::fromStdString(notification.subtitle.empty() ? notification.body
                                                                       : notification.subtitle + "\n" + notification.body);
    // The 0 asks for a new notification instead of replacing one, the action list alternates keys
    // and labels, and -1 leaves the expiry to the service.
    notify << QStringLiteral("Vemblark") << 0u << QStringLiteral("vemblark") << QString::fromStdString(notification.title)
           << body
           << QStringList{QString::fromLatin1(PushNotificationResponse::defaultActionKey), QStringLiteral("Open")}
           << QVariantMap() << -1;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), this);
    // The lambda holds its own copy of the notification, since the caller's reference may be gone
    // when the reply arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, notification](QDBusPendingCallWatcher* answered) {
        QDBusPendingReply<uint> reply = *answered;
        // After an error there is no id to wait for, so nothing is stored and no response will be
        // reported.
        if (!reply.isError())
            m_posted[reply.value()] = notification;
        answered->deleteLater();
    });
}

void DesktopNotificationResponses::onActionInvoked(uint id, const QString& actionKey)
{
    respond(id, actionKey.toStdString(), false);
}

void DesktopNotificationResponses::onNotificationClosed(uint id, uint reason)
{
    // Any other reason, such as expiry, only forgets the notification and reports nothing.
    if (reason == dismissedByUser)
        respond(id, std::string(), true);
    else
        m_posted.erase(id);
}

void DesktopNotificationResponses::respond(uint id, const std::string& actionKey, bool dismissed)
{
    auto posted = m_posted.find(id);
    if (posted == m_posted.end())
        return;
    PushNotificationResponse response{std::move(posted->second), actionKey, dismissed};
    // One response per notification: a close that follows an action is not a dismissal.
    m_posted.erase(posted);
    // The entry is already gone here, so a listener that posts another notification cannot disturb
    // the lookup above.
    m_events.didRespond(response);
}

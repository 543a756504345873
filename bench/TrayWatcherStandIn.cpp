/*
 * Answers D-Bus calls by hand as a virtual object instead of through an adaptor. The constructor
 * connects and claims the watcher's path and name, then handleMessage takes each call and turns an
 * item's registration into a timestamped record. One mutex guards that record, so forget and
 * registration may be called from a different thread than the one handling messages. A later
 * registration replaces the earlier one.
 */
#include "TrayWatcherStandIn.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

TrayWatcherStandIn::TrayWatcherStandIn(const QString& busAddress)
    : m_connection(QDBusConnection::connectToBus(busAddress, QStringLiteral("tray-watcher-stand-in")))
{
    // The order matters: the object is registered before the name, so a client that sees the name
    // appear already finds something answering at the path. A failed step skips the ones after it.
    m_serving = m_connection.isConnected() && m_connection.registerVirtualObject(watcherPath, this)
        && m_connection.registerService(watcherService);
}

TrayWatcherStandIn::~TrayWatcherStandIn()
{
    // The bus holds a plain pointer to this object, so it is withdrawn before the object goes
    // away.
    m_connection.unregisterObject(watcherPath);
    QDBusConnection::disconnectFromBus(m_connection.name());
}

void TrayWatcherStandIn::forget()
{
    std::lock_guard lock(m_mutex);
    m_registration.reset();
}

std::optional<TrayWatcherStandIn::Registration> TrayWatcherStandIn::registration() const
{
    std::lock_guard lock(m_mutex);
    return m_registration;
}

bool TrayWatcherStandIn::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    // Taken before any parsing, locking or replying, so none of that counts towards the
    // registration time.
    const auto now = std::chrono::steady_clock::now();
    const QString member = message.member();
    if (message.interface() == watcherInterface && member == QStringLiteral("RegisterStatusNotifierItem")) {
        // Items name either their own service or, on the sender's connection, their object path.
        const QString named = message.arguments().value(0).toString();
        // An item at ":1.7" sending "/Tray/Item" is stored as service ":1.7", path "/Tray/Item";
        // one sending "org.example.Item" is stored under that service with the path
        // "/StatusNotifierItem".
        const bool isPath = named.startsWith(QLatin1Char('/'));
        {
            std::lock_guard lock(m_mutex);
            m_registration = Registration{now, isPath ? message.service() : named,
                                          isPath ? named : QStringLiteral("/StatusNotifierItem")};
        }
        connection.send(message.createReply());
        return true;
    }
    if (message.interface() == watcherInterface && member == QStringLiteral("RegisterStatusNotifierHost")) {
        connection.send(message.createReply());
        return true;
    }
    if (message.interface() != propertiesInterface)
        return false;
    // These answers are constants: no registration changes them.
    const QVariantMap properties{
        {QStringLiteral("IsStatusNotifierHostRegistered"), true},
        {QStringLiteral("ProtocolVersion"), 0},
        {QStringLiteral("RegisteredStatusNotifierItems"), QStringList()},
    };
    if (member == QStringLiteral("GetAll")) {
        connection.send(message.createReply(properties));
        return true;
    }
    // Get's arguments are the interface and then the property, hence index 1. An unknown property
    // falls through to false, as Set does.
    if (member == QStringLiteral("Get") && properties.contains(message.arguments().value(1).toString())) {
        const QVariant value = properties.value(message.arguments().value(1).toString());
        // Get must return a D-Bus variant, so the value is wrapped; a bare one would go out with
        // its own type.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }
    return false;
}

QString TrayWatcherStandIn::introspect(const QString&) const
{
    return QStringLiteral(R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface>
)");
}

/*
 * Gives each test a private D-Bus with two connections, one for the code under test and one that
 * plays the desktop. SetUp opens both and TearDown closes them; a test calls the own... methods
 * only for the services it wants present, so leaving one out simulates a desktop without it.
 */
#include "DesktopBusFixture.h"

#include <QDBusPendingCallWatcher>

namespace {

// Qt hands back the existing connection when a name is used again, so the counter gives every
// connection a fresh name: "application-1", "desktop-2", then "application-3" in the next test.
QString uniqueConnectionName(const char* side)
{
    static int counter = 0;
    return QStringLiteral("%1-%2").arg(QLatin1String(side)).arg(++counter);
}

} // namespace

void DesktopBusFixture::SetUp()
{
    ensureApplication();
    ASSERT_FALSE(m_bus.address().empty()) << m_bus.whyNot();
    const QString address = QString::fromStdString(m_bus.address());
    m_application = QDBusConnection::connectToBus(address, uniqueConnectionName("application"));
    m_desktop = QDBusConnection::connectToBus(address, uniqueConnectionName("desktop"));
    ASSERT_TRUE(m_application.isConnected()) << m_application.lastError().message().toStdString();
    ASSERT_TRUE(m_desktop.isConnected()) << m_desktop.lastError().message().toStdString();
}

void DesktopBusFixture::TearDown()
{
    QDBusConnection::disconnectFromBus(m_application.name());
    QDBusConnection::disconnectFromBus(m_desktop.name());
}

void DesktopBusFixture::ownNotificationService()
{
    // The object is exported before the name is claimed, so no caller can find the name owned but
    // the object absent.
    ASSERT_TRUE(m_desktop.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_notifications,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(m_desktop.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

void DesktopBusFixture::ownFileManager()
{
    ASSERT_TRUE(m_desktop.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &m_fileManager,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(m_desktop.registerService(QStringLiteral("org.freedesktop.FileManager1")));
}

void DesktopBusFixture::syncWithFileManager()
{
    // Needs ownFileManager first, since the call goes to the object exported there. It is
    // asynchronous because the recorder answers from this same thread's event loop, which a
    // blocking call would hold up.
    const QDBusMessage sync = QDBusMessage::createMethodCall(m_desktop.baseService(),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("Sync"));
    bool answered = false;
    auto* watcher = new QDBusPendingCallWatcher(m_application.asyncCall(sync));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [&answered](QDBusPendingCallWatcher* done) {
        EXPECT_FALSE(done->isError()) << done->error().message().toStdString();
        answered = true;
        done->deleteLater();
    });
    ASSERT_TRUE(waitUntil([&] { return answered; }));
}

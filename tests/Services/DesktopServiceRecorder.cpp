/*
 * Records the calls that arrive over the bus, and supplies the event loop helpers that let them
 * arrive. The recorder slots run while waitUntil processes events, so a test reads the recorded
 * calls after waiting for them.
 */
#include "DesktopServiceRecorder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

uint NotificationServiceRecorder::Notify(const QString& applicationName, uint replacesId, const QString& icon,
                                         const QString& title, const QString& body, const QStringList& actions,
                                         const QVariantMap& hints, int expireTimeout)
{
    notifications.push_back({applicationName, replacesId, icon, title, body, actions, hints, expireTimeout});
    // The count after adding serves as the id, so the first notification gets 1 and 0 is not
    // handed out.
    return static_cast<uint>(notifications.size());
}

QStringList NotificationServiceRecorder::GetCapabilities()
{
    ++capabilityRequests;
    return capabilities;
}

void FileManagerRecorder::ShowItems(const QStringList& uris, const QString& startupId)
{
    calls.push_back({uris, startupId});
}

bool waitUntil(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(10000);
    // The condition is tested before the deadline, so one that already holds returns at once and
    // one fulfilled in the last round still counts.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void ensureApplication()
{
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "ServicesTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)application;
}

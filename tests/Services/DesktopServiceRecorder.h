#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <string>
#include <vector>

// Stand-ins for the desktop's notification service and file manager that record every call they receive.
// Exported on a connection of their own to a private bus, they are reached only through the bus.

struct RecordedNotification {
    QString applicationName;
    uint replacesId = 0;
    QString icon;
    QString title;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
};

class NotificationServiceRecorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    std::vector<RecordedNotification> notifications;
    int capabilityRequests = 0;
    // What GetCapabilities answers.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("sound")};

public slots:
    uint Notify(const QString& applicationName, uint replacesId, const QString& icon, const QString& title,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
};

struct RecordedShowItems {
    QStringList uris;
    QString startupId;
};

class FileManagerRecorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    std::vector<RecordedShowItems> calls;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId);
    // Answered after every call received before it, so a client that waited for it has seen those answers too.
    void Sync() {}
};

// Processes events until `condition` holds or the time limit passes; returns whether it holds.
bool waitUntil(const std::function<bool()>& condition);

// Makes sure a QCoreApplication exists for the test process.
void ensureApplication();

#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

// Lets a second launch hand its request to the instance that is already running, over a per-user local socket.
// The first instance listens; a later one sends either the files it was asked to open or a plain reopen, then exits.
class SingleInstanceChannel : public QObject {
    Q_OBJECT
public:
    // `name` identifies the application; the socket name adds the user, so users never share an instance.
    explicit SingleInstanceChannel(const QString& name, QObject* parent = nullptr);

    // Sends the request to a running instance. True when one took it; false when none runs.
    bool forwardToRunningInstance(const QStringList& filePaths) const;

    // Starts listening as the primary instance (removing a socket left over by a crashed instance).
    bool listen();

    QString socketName() const { return m_socketName; }

signals:
    void filesOpened(const QStringList& filePaths);
    void reopened();

private:
    void readRequest(class QLocalSocket* socket);

    QString m_socketName;
    QLocalServer m_server;
};

#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>

class QLocalSocket;

// Lets a second launch hand its request to the instance that is already running, over a per-user local socket.
// The first instance listens; a later one sends either the files it was asked to open or a plain reopen, then exits.
//
// A request is a 4-byte big-endian length and then that many bytes: each path in UTF-8 followed by a NUL byte
// (a path can hold any byte but NUL); no paths at all is a reopen. The running instance answers "1" once it has
// taken a request and then closes the connection.
//
// Whoever connects, the running instance stays responsive and bounded: it never blocks on a client, serves at most
// `maximumClients` connections at once (later ones are closed at once), drops a connection that has not sent a whole
// request within its time limit, and refuses a request larger than `maximumRequestBytes` or not in the form above.
class SingleInstanceChannel : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t maximumClients = 8;
    static constexpr qint64 maximumRequestBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds defaultTimeLimit{3000};

    enum class Forwarding {
        forwarded, // a running instance took the request
        noInstance, // nothing listens under the name
        noAnswer, // something listens but did not take the request in time
    };

    // `name` identifies the application; the socket name adds the user, so users never share an instance.
    // `timeLimit` bounds how long a client has to send its request, and how long a sender waits for the answer.
    explicit SingleInstanceChannel(const QString& name, std::chrono::milliseconds timeLimit = defaultTimeLimit,
                                   QObject* parent = nullptr);

    // Sends the request to a running instance and waits for its answer (blocking, with a time limit).
    Forwarding forwardToRunningInstance(const QStringList& filePaths) const;

    enum class Listening {
        listening, // this is the running instance now
        anotherInstance, // another live instance holds the name
        failed, // the socket could not be made; later launches cannot reach this instance
    };

    // Starts listening as the primary instance. The instance holds a lock file beside the socket while it lives, so
    // two launches at once never both listen; a socket and lock left behind by a crashed instance are taken over.
    // Where no lock file can be made at all, listening goes ahead without it.
    Listening listen();

    QString socketName() const { return m_socketName; }
    // The connections being served now.
    std::size_t connectedClients() const { return m_clients; }

signals:
    void filesOpened(const QStringList& filePaths);
    void reopened();

private:
    void accept(QLocalSocket* socket);
    void readRequest(QLocalSocket* socket);

    QString m_socketName;
    std::chrono::milliseconds m_timeLimit;
    QLockFile m_lock;
    QLocalServer m_server;
    std::size_t m_clients = 0;
};

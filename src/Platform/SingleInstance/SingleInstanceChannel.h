#pragma once

#include "Platform/SingleInstance/FileLock.h"

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

class QLocalSocket;

// Lets a second launch hand its request to the instance that is already running, over a local socket of this user's.
// The first instance listens; a later one sends either the files it was asked to open or a plain reopen, then exits.
//
// The socket and its locks lie in a folder that only this user can reach (see privateRuntimeFolder()), and neither
// end talks to a process of another user: a socket, lock or connection of someone else's is refused.
//
// A request is a 4-byte big-endian length and then that many bytes: each path's bytes, exactly as the system names
// the file, followed by a NUL byte (a path can hold any byte but NUL); no paths at all is a reopen. The running
// instance answers "1" once it has taken a request and then closes the connection.
//
// Whoever connects, the running instance stays responsive and bounded: it never blocks on a client, serves at most
// `maximumClients` connections at once (later ones are closed at once), drops a connection that has not sent a whole
// request within its time limit, and refuses a request larger than `maximumRequestBytes` or not in the form above.
class SingleInstanceChannel : public QObject {
    Q_OBJECT
public:
    using Paths = std::vector<std::filesystem::path>;

    static constexpr std::size_t maximumClients = 8;
    static constexpr qint64 maximumRequestBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds defaultTimeLimit{3000};

    enum class Forwarding {
        forwarded, // a running instance took the request
        noInstance, // no instance of this user's listens, or it went away without taking the request
        noAnswer, // something listens but did not take the request in time
    };

    // `name` identifies the application; each user's instance lives in that user's own folder.
    // `timeLimit` bounds how long a client has to send its request, and how long a sender waits for the answer.
    explicit SingleInstanceChannel(const QString& name, std::chrono::milliseconds timeLimit = defaultTimeLimit,
                                   QObject* parent = nullptr);

    // Sends the request to a running instance and waits for its answer (blocking, with a time limit).
    Forwarding forwardToRunningInstance(const Paths& filePaths) const;

    enum class Listening {
        listening, // this is the running instance now
        anotherInstance, // another live instance holds the name
        failed, // the socket or its lock could not be made or belongs to another user; later launches cannot reach
                // this instance
    };

    // Starts listening as the running instance. The instance holds a lock beside the socket while it takes requests,
    // so two launches at once never both listen; a socket left behind by a crashed instance is replaced. When the
    // instance before has given the channel up but its process is still ending (it may hold the tray icon and the
    // hot key until then), waits up to `previousInstanceLimit` for that process to end before listening.
    Listening listen(std::chrono::milliseconds previousInstanceLimit = std::chrono::milliseconds{0});

    // Gives the channel up while this process goes on ending: it stops listening, drops the connections it has not
    // answered (their senders try again) and frees the name, so the next launch becomes the instance.
    void release();

    // The socket's path; empty when this user has no private folder for it.
    QString socketName() const { return m_socketName; }
    // The connections being served now.
    std::size_t connectedClients() const { return m_clients; }

signals:
    void filesOpened(const std::vector<std::filesystem::path>& filePaths);
    void reopened();

private:
    void waitForPreviousInstance(std::chrono::milliseconds limit);
    void accept(QLocalSocket* socket);
    void readRequest(QLocalSocket* socket);

    // The private folder joined with the name; the socket's and locks' paths add a suffix. Empty without a folder.
    std::filesystem::path m_base;
    QString m_socketName;
    std::chrono::milliseconds m_timeLimit;
    // Held while this instance takes requests.
    FileLock m_instanceLock;
    // Held from listening until the process ends, so the next instance can wait for this one to be gone.
    FileLock m_processLock;
    QLocalServer m_server;
    std::size_t m_clients = 0;
};

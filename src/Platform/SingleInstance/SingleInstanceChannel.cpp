#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <QDir>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <optional>

#include <unistd.h>

namespace {

constexpr int connectTimeoutMs = 1000;
constexpr qint64 headerBytes = sizeof(quint32);
constexpr char pathEnd = '\0';

QByteArray encodeRequest(const QStringList& filePaths)
{
    QByteArray payload;
    for (const QString& path : filePaths) {
        payload += path.toUtf8();
        payload += pathEnd;
    }
    QByteArray request(headerBytes, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(payload.size()), request.data());
    return request + payload;
}

// The paths of a well-formed payload; nothing for one that is not (an empty path, or bytes after the last NUL).
std::optional<QStringList> decodePayload(const QByteArray& payload)
{
    QStringList paths;
    qsizetype start = 0;
    while (start < payload.size()) {
        const qsizetype end = payload.indexOf(pathEnd, start);
        if (end <= start)
            return std::nullopt;
        paths.append(QString::fromUtf8(payload.constData() + start, end - start));
        start = end + 1;
    }
    return paths;
}

} // namespace

SingleInstanceChannel::SingleInstanceChannel(const QString& name, std::chrono::milliseconds timeLimit,
                                             QObject* parent)
    : QObject(parent)
    , m_socketName(QStringLiteral("%1-%2").arg(name).arg(getuid()))
    , m_timeLimit(timeLimit)
    , m_lock(QDir::temp().filePath(m_socketName + QStringLiteral(".lock")))
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection())
            accept(socket);
    });
}

SingleInstanceChannel::Forwarding SingleInstanceChannel::forwardToRunningInstance(const QStringList& filePaths) const
{
    QLocalSocket socket;
    socket.connectToServer(m_socketName);
    if (!socket.waitForConnected(connectTimeoutMs)) {
        const bool nobodyListens = socket.error() == QLocalSocket::ServerNotFoundError
            || socket.error() == QLocalSocket::ConnectionRefusedError;
        return nobodyListens ? Forwarding::noInstance : Forwarding::noAnswer;
    }
    socket.write(encodeRequest(filePaths));
    // The primary answers with one byte once it has taken the request, so the sender may exit safely.
    const int limitMs = static_cast<int>(m_timeLimit.count());
    if (!socket.waitForBytesWritten(limitMs))
        return Forwarding::noAnswer;
    // The answer may have arrived already while the request was being written.
    if (socket.bytesAvailable() < 1 && !socket.waitForReadyRead(limitMs))
        return Forwarding::noAnswer;
    return socket.read(1) == "1" ? Forwarding::forwarded : Forwarding::noAnswer;
}

SingleInstanceChannel::Listening SingleInstanceChannel::listen()
{
    // Listening puts a new socket in the name's place even when another instance's socket is there, which would
    // leave that instance running unreachable beside this one: the lock decides who listens.
    if (!m_lock.isLocked() && !m_lock.tryLock(0) && m_lock.error() == QLockFile::LockFailedError)
        return Listening::anotherInstance;
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (m_server.listen(m_socketName))
        return Listening::listening;
    // Only a socket file left by a crashed instance can still be in the way now.
    QLocalServer::removeServer(m_socketName);
    return m_server.listen(m_socketName) ? Listening::listening : Listening::failed;
}

void SingleInstanceChannel::accept(QLocalSocket* socket)
{
    // Owned by the channel, so the connections end with it and never call back into a half-destroyed channel.
    socket->setParent(this);
    if (m_clients >= maximumClients) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++m_clients;
    connect(socket, &QObject::destroyed, this, [this] { --m_clients; });
    // Bytes beyond the largest request are left in the socket instead of piling up in memory.
    socket->setReadBufferSize(headerBytes + maximumRequestBytes);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
    // A client that connects and then says nothing, or too little, does not keep its place for ever.
    QTimer::singleShot(m_timeLimit, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

void SingleInstanceChannel::readRequest(QLocalSocket* socket)
{
    if (socket->state() != QLocalSocket::ConnectedState || socket->bytesAvailable() < headerBytes)
        return;
    char header[headerBytes];
    socket->peek(header, headerBytes);
    const qint64 size = qFromBigEndian<quint32>(header);
    if (size > maximumRequestBytes) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (socket->bytesAvailable() < headerBytes + size)
        return;
    socket->skip(headerBytes);
    const std::optional<QStringList> filePaths = decodePayload(socket->read(size));
    if (!filePaths) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // One request per connection: whatever else the client sent is not read.
    socket->write("1");
    socket->flush();
    socket->disconnectFromServer();
    if (filePaths->isEmpty())
        emit reopened();
    else
        emit filesOpened(*filePaths);
}

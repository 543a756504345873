#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include "Platform/SingleInstance/PrivateFolder.h"

#include <QFile>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <optional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int connectTimeoutMs = 1000;
constexpr qint64 headerBytes = sizeof(quint32);
constexpr char pathEnd = '\0';

std::filesystem::path privateBase(const QString& name)
{
    const std::optional<std::filesystem::path> folder = privateRuntimeFolder();
    return folder ? *folder / QFile::encodeName(name).toStdString() : std::filesystem::path();
}

std::filesystem::path withSuffix(const std::filesystem::path& base, const char* suffix)
{
    return base.empty() ? base : std::filesystem::path(base.native() + suffix);
}

QByteArray encodeRequest(const SingleInstanceChannel::Paths& filePaths)
{
    QByteArray payload;
    for (const std::filesystem::path& path : filePaths) {
        payload += QByteArray::fromStdString(path.native());
        payload += pathEnd;
    }
    QByteArray request(headerBytes, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(payload.size()), request.data());
    return request + payload;
}

// The paths of a well-formed payload; nothing for one that is not (an empty path, or bytes after the last NUL).
std::optional<SingleInstanceChannel::Paths> decodePayload(const QByteArray& payload)
{
    SingleInstanceChannel::Paths paths;
    qsizetype start = 0;
    while (start < payload.size()) {
        const qsizetype end = payload.indexOf(pathEnd, start);
        if (end <= start)
            return std::nullopt;
        paths.emplace_back(std::string(payload.constData() + start, end - start));
        start = end + 1;
    }
    return paths;
}

// Whether the process at the other end of a connected socket runs as this user.
bool peerIsThisUser(const QLocalSocket& socket)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
        && credentials.uid == ::geteuid();
}

} // namespace

SingleInstanceChannel::SingleInstanceChannel(const QString& name, std::chrono::milliseconds timeLimit,
                                             QObject* parent)
    : QObject(parent)
    , m_base(privateBase(name))
    , m_socketName(QFile::decodeName(QByteArray::fromStdString(withSuffix(m_base, ".socket").native())))
    , m_timeLimit(timeLimit)
    , m_instanceLock(withSuffix(m_base, ".lock"))
    , m_processLock(withSuffix(m_base, ".process.lock"))
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection())
            accept(socket);
    });
}

SingleInstanceChannel::Forwarding SingleInstanceChannel::forwardToRunningInstance(const Paths& filePaths) const
{
    if (m_socketName.isEmpty())
        return Forwarding::noInstance;
    QLocalSocket socket;
    socket.connectToServer(m_socketName);
    if (!socket.waitForConnected(connectTimeoutMs)) {
        const bool nobodyListens = socket.error() == QLocalSocket::ServerNotFoundError
            || socket.error() == QLocalSocket::ConnectionRefusedError;
        return nobodyListens ? Forwarding::noInstance : Forwarding::noAnswer;
    }
    // Another user's process in our socket's place would learn which files this user opens.
    if (!peerIsThisUser(socket))
        return Forwarding::noInstance;
    socket.write(encodeRequest(filePaths));
    // The instance answers with one byte once it has taken the request, so the sender may exit safely. A connection
    // it closes without answering (it is quitting, or serving as many launches as it can) did not take the request.
    const int limitMs = static_cast<int>(m_timeLimit.count());
    const auto withoutAnswer = [&socket] {
        return socket.state() == QLocalSocket::ConnectedState ? Forwarding::noAnswer : Forwarding::noInstance;
    };
    if (!socket.waitForBytesWritten(limitMs))
        return withoutAnswer();
    // The answer may have arrived already while the request was being written.
    if (socket.bytesAvailable() < 1 && !socket.waitForReadyRead(limitMs))
        return withoutAnswer();
    return socket.read(1) == "1" ? Forwarding::forwarded : Forwarding::noInstance;
}

SingleInstanceChannel::Listening SingleInstanceChannel::listen(std::chrono::milliseconds previousInstanceLimit)
{
    if (m_server.isListening())
        return Listening::listening;
    // Listening puts a new socket in the name's place even when another instance's socket is there, which would
    // leave that instance running unreachable beside this one: the lock decides who listens.
    switch (m_instanceLock.tryLock()) {
    case FileLock::Outcome::locked:
        break;
    case FileLock::Outcome::heldElsewhere:
        return Listening::anotherInstance;
    case FileLock::Outcome::refused:
        return Listening::failed;
    }
    waitForPreviousInstance(previousInstanceLimit);
    const std::filesystem::path socketPath = withSuffix(m_base, ".socket");
    if (!ownedByAnotherUser(socketPath)) {
        // With the lock held, a socket still there was left by an instance that ended without removing it.
        QLocalServer::removeServer(m_socketName);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (m_server.listen(m_socketName))
            return Listening::listening;
    }
    m_instanceLock.unlock();
    return Listening::failed;
}

void SingleInstanceChannel::waitForPreviousInstance(std::chrono::milliseconds limit)
{
    constexpr std::chrono::milliseconds pause{20};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_processLock.tryLock() == FileLock::Outcome::heldElsewhere && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(pause);
}

void SingleInstanceChannel::release()
{
    m_server.close();
    for (QLocalSocket* socket : findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->abort();
        socket->deleteLater();
    }
    m_instanceLock.unlock();
}

void SingleInstanceChannel::accept(QLocalSocket* socket)
{
    // Owned by the channel, so the connections end with it and never call back into a half-destroyed channel.
    socket->setParent(this);
    if (m_clients >= maximumClients || !peerIsThisUser(*socket)) {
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
    const std::optional<Paths> filePaths = decodePayload(socket->read(size));
    if (!filePaths) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // One request per connection: whatever else the client sent is not read.
    socket->write("1");
    socket->flush();
    socket->disconnectFromServer();
    if (filePaths->empty())
        emit reopened();
    else
        emit filesOpened(*filePaths);
}

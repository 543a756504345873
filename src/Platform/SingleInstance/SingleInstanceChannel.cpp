#include "Platform/SingleInstance/SingleInstanceChannel.h"

#include <QDataStream>
#include <QLocalSocket>
#include <QtEndian>

#include <unistd.h>

namespace {

constexpr int connectTimeoutMs = 1000;
constexpr int transferTimeoutMs = 3000;
// A request is a list of paths; anything larger than this is not from us.
constexpr qint64 maximumRequestBytes = 16 * 1024 * 1024;

} // namespace

SingleInstanceChannel::SingleInstanceChannel(const QString& name, QObject* parent)
    : QObject(parent)
    , m_socketName(QStringLiteral("%1-%2").arg(name).arg(getuid()))
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        }
    });
}

bool SingleInstanceChannel::forwardToRunningInstance(const QStringList& filePaths) const
{
    QLocalSocket socket;
    socket.connectToServer(m_socketName);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    QByteArray payload;
    QDataStream payloadStream(&payload, QIODevice::WriteOnly);
    payloadStream << filePaths;
    QDataStream socketStream(&socket);
    socketStream << static_cast<quint32>(payload.size());
    socket.write(payload);
    // The primary answers with one byte once it has taken the request, so the sender may exit safely.
    if (!socket.waitForBytesWritten(transferTimeoutMs) || !socket.waitForReadyRead(transferTimeoutMs))
        return false;
    return socket.read(1) == "1";
}

bool SingleInstanceChannel::listen()
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (m_server.listen(m_socketName))
        return true;
    // Nobody answered forwardToRunningInstance, so a socket file left behind by a crash is in the way.
    QLocalServer::removeServer(m_socketName);
    return m_server.listen(m_socketName);
}

void SingleInstanceChannel::readRequest(QLocalSocket* socket)
{
    quint32 size = 0;
    if (socket->bytesAvailable() < static_cast<qint64>(sizeof size))
        return;
    socket->peek(reinterpret_cast<char*>(&size), sizeof size);
    size = qFromBigEndian(size);
    if (size > maximumRequestBytes) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < static_cast<qint64>(sizeof size + size))
        return;
    socket->read(sizeof size);
    QStringList filePaths;
    QDataStream payloadStream(socket->read(size));
    payloadStream >> filePaths;
    socket->write("1");
    socket->flush();
    if (filePaths.isEmpty())
        emit reopened();
    else
        emit filesOpened(filePaths);
}

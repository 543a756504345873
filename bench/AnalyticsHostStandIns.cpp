#include "AnalyticsHostStandIns.h"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int loopbackSocket()
{
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

sockaddr_in boundAddress(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

int port(int socket)
{
    return socket < 0 ? 0 : ntohs(boundAddress(socket).sin_port);
}

std::string loopbackUrl(int port)
{
    return "https://127.0.0.1:" + std::to_string(port);
}

} // namespace

AnalyticsHostStandIns::AnalyticsHostStandIns()
    : m_refusing(loopbackSocket()), m_unreachable(loopbackSocket())
{
    // Until it is destroyed, the stalling host holds every connection without a byte, also during the handshake.
    m_stalling.setStandingBehaviour([](RawConnection& connection) { connection.stall(std::chrono::hours(1)); });
    if (m_unreachable < 0 || ::listen(m_unreachable, 0) != 0)
        return;
    // A backlog of 0 holds one completed connection; a few more make sure it is full.
    const sockaddr_in address = boundAddress(m_unreachable);
    for (int index = 0; index < 3; ++index) {
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        m_backlog.push_back(filler);
    }
}

AnalyticsHostStandIns::~AnalyticsHostStandIns()
{
    for (int socket : m_backlog)
        ::close(socket);
    for (int socket : {m_refusing, m_unreachable})
        if (socket >= 0)
            ::close(socket);
}

std::string AnalyticsHostStandIns::url(Kind kind) const
{
    switch (kind) {
    case Kind::serving:
        return m_serving.baseUrl();
    case Kind::refusing:
        return loopbackUrl(port(m_refusing));
    case Kind::stalling:
        return loopbackUrl(m_stalling.port());
    case Kind::unreachable:
        return loopbackUrl(port(m_unreachable));
    }
    return {};
}

std::optional<size_t> AnalyticsHostStandIns::contacts(Kind kind) const
{
    if (kind == Kind::serving)
        return m_serving.requestCount();
    if (kind == Kind::stalling)
        return m_stalling.connectionCount();
    return std::nullopt;
}

const char* AnalyticsHostStandIns::name(Kind kind)
{
    switch (kind) {
    case Kind::serving:
        return "serving";
    case Kind::refusing:
        return "refusing";
    case Kind::stalling:
        return "stalling";
    case Kind::unreachable:
        return "unreachable";
    }
    return "";
}

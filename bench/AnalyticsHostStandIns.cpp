/*
 * Gives each kind of host an https address on loopback and, where contacts can be counted, a
 * running total. The serving, stalling and unreachable hosts are member objects, while the
 * refusing one is a bare socket descriptor held from constructor to destructor. Nothing here
 * resets the totals, so a caller measuring one run subtracts the count taken before it.
 */
#include "AnalyticsHostStandIns.h"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket bound to a free port on 127.0.0.1, not listening.
int boundLoopbackSocket()
{
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // sin_port stays 0, which has the kernel pick a free port at bind.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

int port(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Only the kernel knows the port it picked; 0 stands for no socket or a failed query.
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

std::string loopbackUrl(int port)
{
    return "https://127.0.0.1:" + std::to_string(port);
}

} // namespace

AnalyticsHostStandIns::AnalyticsHostStandIns() : m_refusing(boundLoopbackSocket())
{
    // Until it is destroyed, the stalling host holds every connection without a byte, also during the handshake.
    m_stalling.setStandingBehaviour([](RawConnection& connection) { connection.stall(std::chrono::hours(1)); });
}

AnalyticsHostStandIns::~AnalyticsHostStandIns()
{
    // The descriptor stays open until here because it keeps the port taken, so no other program is
    // given it and starts listening there.
    if (m_refusing >= 0)
        ::close(m_refusing);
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
        return m_unreachable.url("https");
    }
    return {};
}

std::optional<size_t> AnalyticsHostStandIns::contacts(Kind kind) const
{
    if (kind == Kind::serving)
        return m_serving.requestCount();
    if (kind == Kind::stalling)
        return m_stalling.connectionCount();
    // Not the same as 0, which means a counting host that has had no contact yet.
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

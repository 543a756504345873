/*
 * Sets up a listening socket on a port the kernel picks, then fills its backlog with connections
 * of its own that are not accepted. Listener and fillers stay open until the destructor, because
 * the port swallows connection requests only while they hold the queue full.
 */
#include "Support/Http/UnreachableLoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

UnreachableLoopbackPort::UnreachableLoopbackPort()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of 0 holds one completed connection; a few more connections make sure it is full.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    for (int index = 0; index < 3; ++index) {
        // Non-blocking, so that connect returns at once; a blocking one would hang here as soon as
        // the backlog is full.
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        m_backlog.push_back(filler);
    }
}

UnreachableLoopbackPort::~UnreachableLoopbackPort()
{
    for (int socket : m_backlog)
        ::close(socket);
    if (m_listener >= 0)
        ::close(m_listener);
}

std::string UnreachableLoopbackPort::url(const std::string& scheme) const
{
    return scheme + "://127.0.0.1:" + std::to_string(m_port);
}

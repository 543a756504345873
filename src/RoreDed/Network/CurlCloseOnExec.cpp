#include "RoreDed/Network/CurlCloseOnExec.h"

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A descriptor and what /proc says it is ("socket:[1234]"), read without touching the descriptor itself: another
// thread may be closing it meanwhile.
using Socket = std::pair<int, std::string>;

std::set<Socket> socketsOfThisProcess()
{
    std::set<Socket> sockets;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return sockets;
    while (const dirent* entry = readdir(folder)) {
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        if (length > 7 && std::string_view(target, 7) == "socket:")
            sockets.emplace(std::atoi(entry->d_name), std::string(target, static_cast<size_t>(length)));
    }
    closedir(folder);
    return sockets;
}

// Whether a socket is what libcurl's wake-up pair is: local, not blocking, and inheritable.
bool isInheritableLocalSocket(int descriptor)
{
    int domain = 0;
    socklen_t length = sizeof domain;
    return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) == 0 && (fcntl(descriptor, F_GETFL) & O_NONBLOCK) != 0
        && getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

curl_socket_t openSocketClosedOnExec(void*, curlsocktype, curl_sockaddr* address)
{
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

CURLM* newMultiClosedOnExec()
{
    // libcurl offers no way to reach the pair: it is what appeared while the handle was made. A socket of the
    // same kind that another thread makes meanwhile is marked too, which only keeps it from executed programs.
    const std::set<Socket> before = socketsOfThisProcess();
    CURLM* multi = curl_multi_init();
    for (const Socket& socket : socketsOfThisProcess())
        if (!before.contains(socket) && isInheritableLocalSocket(socket.first))
            fcntl(socket.first, F_SETFD, fcntl(socket.first, F_GETFD) | FD_CLOEXEC);
    return multi;
}

void openConnectionsClosedOnExec(CURL* easy)
{
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocketClosedOnExec);
}

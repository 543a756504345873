#include "RoreDed/Network/CurlCloseOnExec.h"

#include <cstdlib>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using Socket = std::pair<int, ino_t>;

// The process's local sockets that an executed program would inherit and that do not block: what libcurl's
// wake-up pair is.
std::set<Socket> inheritableLocalSockets()
{
    std::set<Socket> sockets;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return sockets;
    while (const dirent* entry = readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        struct stat status {};
        int domain = 0;
        socklen_t length = sizeof domain;
        if (entry->d_name[0] == '.' || descriptor == dirfd(folder) || fstat(descriptor, &status) != 0
            || !S_ISSOCK(status.st_mode) || (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0
            || (fcntl(descriptor, F_GETFL) & O_NONBLOCK) == 0
            || getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
            continue;
        sockets.emplace(descriptor, status.st_ino);
    }
    closedir(folder);
    return sockets;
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
    const std::set<Socket> before = inheritableLocalSockets();
    CURLM* multi = curl_multi_init();
    for (const auto& [descriptor, inode] : inheritableLocalSockets())
        if (!before.contains({descriptor, inode}))
            fcntl(descriptor, F_SETFD, fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
    return multi;
}

void openConnectionsClosedOnExec(CURL* easy)
{
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocketClosedOnExec);
}

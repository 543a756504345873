// A program that prints each descriptor it was started with beyond the standard three, one "number target" line
// each (the target as /proc shows it, such as "socket:[1234]"), followed by " port N" for an internet socket bound
// to a local port: for the tests of what an exec'd program inherits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main()
{
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return 2;
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || descriptor <= 2 || descriptor == own)
            continue;
        char target[512];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t targetLength = readlink(path.c_str(), target, sizeof target - 1);
        target[targetLength > 0 ? targetLength : 0] = '\0';
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int port = 0;
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            if (address.ss_family == AF_INET)
                port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
            else if (address.ss_family == AF_INET6)
                port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        }
        if (port != 0)
            std::printf("%d %s port %d\n", descriptor, target, port);
        else
            std::printf("%d %s\n", descriptor, target);
    }
    closedir(folder);
    return 0;
}

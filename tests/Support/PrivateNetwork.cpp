/*
 * Runs test code in a forked child with its own network and mount namespaces, where the hosts and
 * resolver files are replaced, and returns the text the child reports. It also provides a name
 * server that records the questions it gets and leaves them unanswered, so lookups run into their
 * timeout. That server listens on its own thread, shares the list of questions under a mutex and
 * is stopped through an event descriptor.
 */
#include "Support/PrivateNetwork.h"

#include "Support/ForkedChild.h"
#include "Support/TemporaryDirectory.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit status that tells the parent no namespaces could be set up, as opposed to a failure in the
// body; a body must not exit with it itself.
constexpr int namespacesUnavailable = 77;

// A new network namespace starts with its loopback interface down. The current flags are read
// first, so that setting IFF_UP keeps the others.
bool bringLoopbackUp()
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = socket >= 0 && ioctl(socket, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(socket, SIOCSIFFLAGS, &request) == 0;
    close(socket);
    return up;
}

// Puts a file of its own with that text over `path`, in this mount namespace only.
bool replaceFile(const char* path, const std::string& text, const std::filesystem::path& folder)
{
    const std::string copy = folder / std::filesystem::path(path).filename();
    // The unnamed stream is closed by the end of this line, so the text is on file before the bind
    // mount shows it at `path`.
    std::ofstream(copy) << text;
    return mount(copy.c_str(), path, nullptr, MS_BIND, nullptr) == 0;
}

// The dotted name a DNS question carries, from the packet's question section.
std::string questionName(const unsigned char* packet, size_t length)
{
    std::string name;
    for (size_t at = 12; at < length && packet[at] != 0; at += packet[at] + 1) {
        if (at + 1 + packet[at] > length)
            break;
        name += name.empty() ? "" : ".";
        name.append(reinterpret_cast<const char*>(packet + at + 1), packet[at]);
    }
    return name;
}

} // namespace

std::optional<std::string> runInPrivateNetwork(const std::string& hosts, const std::string& resolverConfiguration,
                                               const std::function<std::string()>& body, std::chrono::seconds limit)
{
    // The files' copies, which this process removes however the child ends.
    const TemporaryDirectory folder;
    const ForkedChildResult child = runInForkedChild(
        [&](int report) {
            // Private propagation first, so nothing mounted here can appear in the parent's namespace.
            if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || !bringLoopbackUp())
                _exit(namespacesUnavailable);
            const bool replaced = replaceFile("/etc/hosts", hosts, folder.path())
                && replaceFile("/etc/resolv.conf", resolverConfiguration, folder.path());
            std::string text;
            // The child must never return into the test runner, whatever happens in the test's code.
            try {
                text = replaced ? body() : "the files could not be replaced";
            } catch (const std::exception& exception) {
                text = std::string("exception: ") + exception.what();
            }
            (void)!write(report, text.data(), text.size());
        },
        limit);
    // Tested before the general failure below, which would also match this non-zero status. No
    // value thus means the machine cannot do this, while other failures come back as text.
    if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == namespacesUnavailable)
        return std::nullopt;
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0)
        return "the child ended with status " + std::to_string(child.status) + " after reporting: " + child.report;
    return child.report;
}

SilentNameServer::SilentNameServer()
{
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_stop = eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // A nameserver line in resolv.conf carries no port, so the server has to sit on the standard
    // one. If binding fails, no thread is started.
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_socket < 0 || m_stop < 0 || bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(m_socket);
        m_socket = -1;
        return;
    }
    m_listener = std::thread([this] {
        // poll waits without a limit; the second descriptor lets the destructor wake it.
        pollfd watched[2] = {{m_socket, POLLIN, 0}, {m_stop, POLLIN, 0}};
        while (poll(watched, 2, -1) > 0 && !watched[1].revents) {
            unsigned char packet[512];
            const ssize_t length = recv(m_socket, packet, sizeof packet, 0);
            // Drops failed reads and packets with no room for a question after the header.
            if (length <= 12)
                continue;
            std::lock_guard lock(m_mutex);
            m_questions.push_back(questionName(packet, static_cast<size_t>(length)));
        }
    });
}

SilentNameServer::~SilentNameServer()
{
    if (m_listener.joinable()) {
        // An eventfd takes writes of exactly eight bytes. The descriptors are closed after the
        // join, since the thread polls both until it ends.
        const uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        m_listener.join();
    }
    close(m_socket);
    close(m_stop);
}

std::vector<std::string> SilentNameServer::questions() const
{
    std::lock_guard lock(m_mutex);
    return m_questions;
}

std::string SilentNameServer::resolverConfiguration(int timeoutSeconds)
{
    // A single attempt keeps an unanswered lookup from repeating the wait.
    return "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeoutSeconds) + " attempts:1\n";
}

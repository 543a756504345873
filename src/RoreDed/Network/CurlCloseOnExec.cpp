#include "RoreDed/Network/CurlCloseOnExec.h"

#include "RoreDed/Utils/BoundedFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Far more than a system's bundle of every public authority takes (about 200 KiB).
constexpr size_t maximumAuthoritiesBytes = 16 << 20;

// The port libcurl connects to on a proxy whose URL names none.
constexpr long defaultProxyPort = 1080;
constexpr long defaultSecureProxyPort = 443;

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

// A multi handle whose wake-up socket pair is marked close-on-exec as soon as it is made; null when libcurl cannot
// make one.
CURLM* newMultiMarkedCloseOnExec()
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

// Makes socketpair() fail with EMFILE on the calling thread, for the rest of its life (and leaves every other
// thread as it is). False when the kernel cannot.
bool refuseSocketPairsOnThisThread()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

curl_socket_t openSocketClosedOnExec(void*, curlsocktype, curl_sockaddr* address)
{
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The certificate bundle libcurl was built to trust.
std::optional<std::string> curlsOwnAuthorities()
{
    CURL* easy = curl_easy_init();
    char* path = nullptr;
    std::optional<std::string> found;
    if (easy && curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path)
        found = path;
    curl_easy_cleanup(easy);
    return found;
}

struct ParsedURLCleanUp {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using ParsedURL = std::unique_ptr<CURLU, ParsedURLCleanUp>;

std::optional<std::string> urlPart(const ParsedURL& url, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK)
        return std::nullopt;
    std::string copy = text;
    curl_free(text);
    return copy;
}

enum class Endpoint { request, proxy };

// The host and port of a URL as libcurl parses it to connect (an IPv4 address written short, "127.1", comes out
// whole); a proxy's port is 1080 when its URL names none, 443 for an https proxy.
std::optional<HostAndPort> connectionTarget(const std::string& text, Endpoint endpoint)
{
    ParsedURL url(curl_url());
    const bool isProxy = endpoint == Endpoint::proxy;
    // A proxy without a scheme is an http one.
    const std::string whole = isProxy && text.find("://") == std::string::npos ? "http://" + text : text;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), isProxy ? CURLU_NON_SUPPORT_SCHEME : 0)
            != CURLUE_OK)
        return std::nullopt;
    std::optional<std::string> host = urlPart(url, CURLUPART_HOST);
    if (!host)
        return std::nullopt;
    if (std::optional<std::string> port = urlPart(url, CURLUPART_PORT, isProxy ? 0 : CURLU_DEFAULT_PORT))
        return HostAndPort{*host, std::atol(port->c_str())};
    if (!isProxy)
        return std::nullopt;
    return HostAndPort{*host, urlPart(url, CURLUPART_SCHEME) == "https" ? defaultSecureProxyPort : defaultProxyPort};
}

// The proxy libcurl uses for an https request: the configured one, else the environment's.
std::optional<std::string> proxyFor(const RoreDedURLSessionConfiguration& configuration)
{
    if (configuration.proxy)
        return configuration.proxy;
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(variable); value && *value)
            return value;
    return std::nullopt;
}

// One field of a connect-to entry, up to the next colon outside brackets; `text` goes on past it and its colon.
std::string_view nextConnectToField(std::string_view& text)
{
    size_t end = 0;
    if (text.starts_with('[')) {
        end = text.find(']');
        end = end == std::string_view::npos ? text.size() : end + 1;
    }
    end = text.find(':', end);
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return field;
}

// Where the first matching connect-to entry ("host:port:connect-host:connect-port", an empty field matching or
// keeping anything) sends a request's host and port, as libcurl applies them.
HostAndPort connectToTarget(HostAndPort target, const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        std::string_view rest = entry;
        const std::string_view host = nextConnectToField(rest);
        const std::string_view port = nextConnectToField(rest);
        const std::string_view connectHost = nextConnectToField(rest);
        const std::string_view connectPort = rest;
        const bool hostMatches = host.empty()
            || (host.size() == target.host.size() && strncasecmp(host.data(), target.host.data(), host.size()) == 0);
        if (!hostMatches || (!port.empty() && std::atol(std::string(port).c_str()) != target.port))
            continue;
        if (!connectHost.empty())
            target.host = connectHost;
        if (!connectPort.empty())
            target.port = std::atol(std::string(connectPort).c_str());
        break;
    }
    return target;
}

bool isIPv6Address(const HostAndPort& name)
{
    return name.host.starts_with('[');
}

int refuseLookUp(void*, void*, void*)
{
    return 1;
}

} // namespace

WakeableMulti* WakeableMulti::make()
{
    const int wakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeDescriptor < 0)
        return nullptr;
    CURLM* multi = nullptr;
    // Without its pair, libcurl's own wake-up fails and its poll still works.
    std::thread maker([&multi] {
        multi = refuseSocketPairsOnThisThread() ? curl_multi_init() : newMultiMarkedCloseOnExec();
    });
    maker.join();
    if (!multi) {
        close(wakeDescriptor);
        return nullptr;
    }
    return new WakeableMulti(multi, wakeDescriptor);
}

WakeableMulti::WakeableMulti(CURLM* multi, int wakeDescriptor)
    : m_multi(multi)
    , m_wakeDescriptor(wakeDescriptor)
{
}

WakeableMulti::~WakeableMulti()
{
    curl_multi_cleanup(m_multi);
    close(m_wakeDescriptor);
}

void WakeableMulti::wake()
{
    const uint64_t one = 1;
    (void)!write(m_wakeDescriptor, &one, sizeof one);
}

void WakeableMulti::poll(int milliseconds)
{
    curl_waitfd woken{m_wakeDescriptor, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(m_multi, &woken, 1, milliseconds, nullptr);
    uint64_t count = 0;
    if (woken.revents)
        (void)!read(m_wakeDescriptor, &count, sizeof count);
}

void openConnectionsClosedOnExec(CURL* easy)
{
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocketClosedOnExec);
}

std::optional<std::string> readAuthorities(const std::optional<std::filesystem::path>& configured)
{
    auto read = [](const std::optional<std::string>& path) -> std::optional<std::string> {
        if (!path)
            return std::nullopt;
        auto bytes = readBoundedFile<std::string>(AT_FDCWD, *path, maximumAuthoritiesBytes, FinalLink::followed);
        if (!bytes)
            return std::nullopt;
        return std::move(bytes.value());
    };
    std::optional<std::string> system = read(curlsOwnAuthorities());
    if (!configured)
        return system;
    std::optional<std::string> added = read(configured->string());
    if (!added || !system)
        return added;
    // One PEM bundle: certificates follow one another, each from the start of a line.
    if (!system->empty() && system->back() != '\n')
        system->push_back('\n');
    return *system + *added;
}

void trustAuthoritiesFromMemory(CURL* easy, const curl_blob& authorities)
{
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &authorities);
    // Nor does it look for them in the system's folder of authorities, one file each.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

std::vector<HostAndPort> namesToLookUp(const std::string& url, const RoreDedURLSessionConfiguration& configuration)
{
    std::vector<HostAndPort> names;
    if (std::optional<HostAndPort> request = connectionTarget(url, Endpoint::request))
        names.push_back(connectToTarget(*request, configuration.connectTo));
    // The request's own name is looked up besides the proxy's: the environment's no_proxy may send it past the proxy.
    if (std::optional<std::string> proxy = proxyFor(configuration))
        if (std::optional<HostAndPort> through = connectionTarget(*proxy, Endpoint::proxy))
            names.push_back(*through);
    return names;
}

std::optional<std::string> lookUp(const HostAndPort& name)
{
    if (isIPv6Address(name))
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.host.c_str(), nullptr, &hints, &found) != 0)
        return std::nullopt;
    std::string addresses;
    for (const addrinfo* address = found; address; address = address->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (address->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address->ai_addr)->sin_addr, text, sizeof text);
        else if (address->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address->ai_addr)->sin6_addr, text,
                      sizeof text);
        if (!*text)
            continue;
        addresses += addresses.empty() ? "" : ",";
        addresses += address->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : text;
    }
    freeaddrinfo(found);
    if (addresses.empty())
        return std::nullopt;
    return name.host + ":" + std::to_string(name.port) + ":" + addresses;
}

void refuseCurlsOwnLookUps(CURL* easy, const std::vector<HostAndPort>& names)
{
    if (std::ranges::none_of(names, isIPv6Address))
        curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, refuseLookUp);
}

#include "RoreDed/Network/CurlCloseOnExec.h"

#include "RoreDed/Utils/BoundedFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Far more than a system's bundle of every public authority takes (about 200 KiB).
constexpr size_t maximumAuthoritiesBytes = 16 << 20;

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

// The architecture whose system call numbers this build uses, as a system call filter sees it; none where glibc
// may make a socket pair through another call (socketcall on 32-bit x86), which the filter does not look at.
#if defined(__x86_64__)
constexpr std::optional<uint32_t> thisArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::optional<uint32_t> thisArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::optional<uint32_t> thisArchitecture = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::optional<uint32_t> thisArchitecture = AUDIT_ARCH_PPC64LE;
#else
constexpr std::optional<uint32_t> thisArchitecture = std::nullopt;
#endif

// Makes socketpair() fail with EMFILE on the calling thread, for the rest of its life (and leaves every other
// thread as it is). False when the kernel cannot.
bool refuseSocketPairsOnThisThread()
{
    if (!thisArchitecture)
        return false;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *thisArchitecture, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Also gives a link-local IPv6 address the interface its lookup named, which libcurl was not handed: it connects to
// the address as the callback leaves it.
curl_socket_t openSocketClosedOnExec(void* context, curlsocktype, curl_sockaddr* address)
{
    const auto& scopes = *static_cast<const std::vector<ScopedAddress>*>(context);
    sockaddr_in6 ipv6{};
    if (address->family == AF_INET6 && !scopes.empty() && address->addrlen >= sizeof ipv6) {
        std::memcpy(&ipv6, &address->addr, sizeof ipv6);
        for (const ScopedAddress& scoped : scopes)
            if (ipv6.sin6_scope_id == 0 && std::memcmp(&scoped.address, &ipv6.sin6_addr, sizeof ipv6.sin6_addr) == 0)
                ipv6.sin6_scope_id = scoped.scope;
        std::memcpy(&address->addr, &ipv6, sizeof ipv6);
    }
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

void openConnectionsClosedOnExec(CURL* easy, const std::vector<ScopedAddress>& scopes)
{
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocketClosedOnExec);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &scopes);
}

void initializeCurlWithoutInheritableFiles()
{
    // A thread whose descriptor table is its own: set-up closes what it opened again, and meanwhile no program
    // started elsewhere can copy it. Where the table cannot be its own, set-up runs all the same.
    std::thread setUp([] {
        unshare(CLONE_FILES);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    setUp.join();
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

#include "RoreDed/Network/NetlinkReachabilitySource.h"

#include "RoreDed/Runtime/GuardedTask.h"
#include "RoreDed/Utils/BoundedFileReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// A query that stalls this long counts as failed rather than holding the monitor's queue forever.
constexpr int queryTimeoutSeconds = 2;

// An interface's uevent file takes a few hundred bytes.
constexpr size_t maximumUeventBytes = 64 << 10;

// Addresses set aside for documentation, which no network hands out: only a route towards the internet at large
// (a default route, or routes splitting the whole address space) covers them.
struct Probe {
    unsigned char family;
    unsigned char length;
    unsigned char address[16];
};
constexpr Probe probes[] = {
    {AF_INET, 4, {192, 0, 2, 1}},
    {AF_INET6, 16, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
};

// How an exchange with the kernel ended: `failure` is the errno that broke it off, `refusal` the errno the kernel
// declined the request with.
struct Outcome {
    int32_t failure = 0;
    int32_t refusal = 0;
};

struct Link {
    bool up = false;
    std::string name;
};

int openRouteSocket(uint32_t groups)
{
    int descriptor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (descriptor < 0)
        return -errno;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(descriptor);
        return -error;
    }
    return descriptor;
}

// Sends one request of `request.header.nlmsg_len` bytes and hands every answer message to `visit` until the
// kernel says done.
template<typename Request, typename Visit>
Outcome query(int descriptor, Request request, uint32_t sequence, const Visit& visit)
{
    request.header.nlmsg_seq = sequence;
    if (send(descriptor, &request, request.header.nlmsg_len, 0) < 0)
        return {errno, 0};
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t received = recv(descriptor, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return {errno, 0};
        }
        auto remaining = static_cast<unsigned int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != sequence)
                continue;
            if (message->nlmsg_type == NLMSG_DONE)
                return {};
            if (message->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(message));
                return {0, -error->error};
            }
            visit(message);
            if (!(message->nlmsg_flags & NLM_F_MULTI))
                return {};
        }
    }
}

// The interface through which the kernel would send a packet for the probe's address, as it would really send
// one: through the policy rules and the tables they pick. None when no route takes it (the kernel then declines
// the lookup, as it does for a family it lacks), or the errno that kept the kernel from answering.
RoreDedExpected<std::optional<int>, int32_t> outgoingInterface(int descriptor, const Probe& probe, uint32_t sequence)
{
    struct {
        nlmsghdr header;
        rtmsg route;
        rtattr destinationHeader;
        unsigned char destination[16];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.route + RTA_LENGTH(probe.length));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = probe.family;
    request.route.rtm_dst_len = probe.length * 8;
    request.destinationHeader.rta_type = RTA_DST;
    request.destinationHeader.rta_len = RTA_LENGTH(probe.length);
    std::memcpy(request.destination, probe.address, probe.length);

    std::optional<int> interfaceIndex;
    Outcome outcome = query(descriptor, request, sequence, [&](nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE)
            return;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
        if (route->rtm_type != RTN_UNICAST)
            return;
        int length = static_cast<int>(RTM_PAYLOAD(message));
        for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
            if (attribute->rta_type == RTA_OIF) {
                int index = 0;
                std::memcpy(&index, RTA_DATA(attribute), sizeof index);
                interfaceIndex = index;
            }
    });
    if (outcome.failure)
        return outcome.failure;
    return interfaceIndex;
}

void readLink(nlmsghdr* message, Link& link)
{
    if (message->nlmsg_type != RTM_NEWLINK)
        return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(message));
    link.up = info->ifi_flags & IFF_UP;
    int length = static_cast<int>(IFLA_PAYLOAD(message));
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        if (attribute->rta_type == IFLA_IFNAME)
            link.name = static_cast<const char*>(RTA_DATA(attribute));
}

} // namespace

RoreDedExpected<std::unique_ptr<NetlinkReachabilitySource>, int32_t>
NetlinkReachabilitySource::open(std::filesystem::path interfacesFolder)
{
    int descriptor = openRouteSocket(0);
    if (descriptor < 0)
        return static_cast<int32_t>(-descriptor);
    timeval timeout{queryTimeoutSeconds, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return std::unique_ptr<NetlinkReachabilitySource>(
        new NetlinkReachabilitySource(descriptor, std::move(interfacesFolder)));
}

NetlinkReachabilitySource::NetlinkReachabilitySource(int querySocket, std::filesystem::path interfacesFolder)
    : m_querySocket(querySocket)
    , m_interfacesFolder(std::move(interfacesFolder))
{
}

NetlinkReachabilitySource::~NetlinkReachabilitySource()
{
    ForkGate::catchUpAfterFork();
    stopWatching();
    close(m_querySocket);
}

RoreDedExpected<ReachabilityFlags, int32_t> NetlinkReachabilitySource::readFlags()
{
    std::lock_guard lock(m_queryMutex);
    for (const Probe& probe : probes) {
        auto interfaceIndex = outgoingInterface(m_querySocket, probe, ++m_sequence);
        if (!interfaceIndex)
            return interfaceIndex.error();
        if (!interfaceIndex.value())
            continue;
        struct {
            nlmsghdr header;
            ifinfomsg link;
        } linkRequest{};
        linkRequest.header.nlmsg_len = sizeof linkRequest;
        linkRequest.header.nlmsg_type = RTM_GETLINK;
        linkRequest.header.nlmsg_flags = NLM_F_REQUEST;
        linkRequest.link.ifi_family = AF_UNSPEC;
        linkRequest.link.ifi_index = *interfaceIndex.value();
        Link link;
        Outcome outcome =
            query(m_querySocket, linkRequest, ++m_sequence, [&](nlmsghdr* message) { readLink(message, link); });
        if (outcome.failure || outcome.refusal)
            continue;
        if (link.up)
            return ReachabilityFlag::reachable | (isWWAN(link.name) ? ReachabilityFlag::isWWAN : 0);
    }
    return ReachabilityFlags{0};
}

bool NetlinkReachabilitySource::isWWAN(const std::string& interfaceName) const
{
    if (interfaceName.empty() || interfaceName.find('/') != std::string::npos)
        return false;
    auto text = readBoundedFile<std::string>(AT_FDCWD, m_interfacesFolder / interfaceName / "uevent",
                                             maximumUeventBytes);
    std::istringstream uevent(text ? text.value() : std::string());
    std::string line;
    while (std::getline(uevent, line))
        if (line == "DEVTYPE=wwan")
            return true;
    return false;
}

int32_t NetlinkReachabilitySource::subscribe()
{
    if (m_watchSocket >= 0)
        return 0;
    // Rules count as much as routes: either can change where the kernel sends a packet.
    int descriptor = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE |
                                     1u << (RTNLGRP_IPV6_RULE - 1));
    if (descriptor < 0)
        return -descriptor;
    m_watchSocket = descriptor;
    return 0;
}

int32_t NetlinkReachabilitySource::startWatching(std::function<void()> onChange)
{
    if (m_watchSocket < 0)
        return EBADF;
    if (m_watcher.joinable())
        return 0;
    m_wakeDescriptor = eventfd(0, EFD_CLOEXEC);
    if (m_wakeDescriptor < 0)
        return errno;
    m_onChange = onChange;
    m_watcherHolds = std::make_shared<ForkGate::Lender>();
    try {
        m_watcher = std::thread([socket = m_watchSocket, wake = m_wakeDescriptor, onChange = std::move(onChange),
                                 holds = m_watcherHolds] {
            std::vector<char> buffer(32768);
            for (;;) {
                pollfd descriptors[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
                if (poll(descriptors, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                if (descriptors[1].revents)
                    return;
                // Drain the burst a single change makes (a link change brings its routes along), then look once.
                while (recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
                }
                if (ForkGate::Hold hold = holds->hold())
                    roreded::runGuarded(onChange, "the network monitor");
            }
        });
    } catch (const std::system_error& error) {
        close(m_wakeDescriptor);
        m_wakeDescriptor = -1;
        return error.code().value();
    }
    return 0;
}

void NetlinkReachabilitySource::restartInChild(bool clientWorks)
{
    // The sockets are shared with the parent, which would lose to this process what it reads from them, and the
    // watcher exists only there.
    bool watching = m_watcher.joinable();
    if (watching)
        keepForever(std::move(m_watcher));
    for (int* descriptor : {&m_querySocket, &m_watchSocket, &m_wakeDescriptor}) {
        if (*descriptor >= 0)
            close(*descriptor);
        *descriptor = -1;
    }
    if (!clientWorks)
        return;
    m_querySocket = openRouteSocket(0);
    if (watching && subscribe() == 0)
        startWatching(m_onChange);
}

void NetlinkReachabilitySource::stopWatching()
{
    if (m_watcher.joinable()) {
        // This thread may hold the fork gate, which a fork waits for: the watcher's last look runs even then.
        m_watcherHolds->lend();
        uint64_t one = 1;
        (void)!write(m_wakeDescriptor, &one, sizeof one);
        m_watcher.join();
    }
    if (m_wakeDescriptor >= 0)
        close(m_wakeDescriptor);
    m_wakeDescriptor = -1;
    if (m_watchSocket >= 0)
        close(m_watchSocket);
    m_watchSocket = -1;
}

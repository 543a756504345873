#include "RoreDed/Network/NetlinkReachabilitySource.h"

#include "RoreDed/Runtime/GuardedTask.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// A dump that stalls this long counts as failed rather than holding the monitor's queue forever.
constexpr int queryTimeoutSeconds = 2;

struct DefaultRoute {
    uint32_t priority = 0;
    int interfaceIndex = 0;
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

// Sends one request and hands every answer message to `visit` until the kernel says done. Returns 0 or errno.
template<typename Request, typename Visit>
int32_t query(int descriptor, Request request, uint32_t sequence, const Visit& visit)
{
    request.header.nlmsg_seq = sequence;
    if (send(descriptor, &request, sizeof request, 0) < 0)
        return errno;
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t received = recv(descriptor, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        auto remaining = static_cast<unsigned int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != sequence)
                continue;
            if (message->nlmsg_type == NLMSG_DONE)
                return 0;
            if (message->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(message));
                return -error->error;
            }
            visit(message);
            if (!(message->nlmsg_flags & NLM_F_MULTI))
                return 0;
        }
    }
}

void collectDefaultRoutes(nlmsghdr* message, std::vector<DefaultRoute>& routes)
{
    if (message->nlmsg_type != RTM_NEWROUTE)
        return;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
        return;
    uint32_t table = route->rtm_table;
    uint32_t priority = 0;
    std::vector<int> interfaces;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        switch (attribute->rta_type) {
        case RTA_TABLE:
            std::memcpy(&table, RTA_DATA(attribute), sizeof table);
            break;
        case RTA_PRIORITY:
            std::memcpy(&priority, RTA_DATA(attribute), sizeof priority);
            break;
        case RTA_OIF: {
            int index = 0;
            std::memcpy(&index, RTA_DATA(attribute), sizeof index);
            interfaces.push_back(index);
            break;
        }
        case RTA_MULTIPATH: {
            auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute));
            int hopsLength = static_cast<int>(RTA_PAYLOAD(attribute));
            while (RTNH_OK(hop, hopsLength)) {
                interfaces.push_back(hop->rtnh_ifindex);
                hopsLength -= NLMSG_ALIGN(hop->rtnh_len);
                hop = RTNH_NEXT(hop);
            }
            break;
        }
        default:
            break;
        }
    }
    if (table != RT_TABLE_MAIN)
        return;
    for (int index : interfaces)
        routes.push_back(DefaultRoute{priority, index});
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
    stopWatching();
    close(m_querySocket);
}

RoreDedExpected<ReachabilityFlags, int32_t> NetlinkReachabilitySource::readFlags()
{
    std::lock_guard lock(m_queryMutex);
    struct {
        nlmsghdr header;
        rtmsg route;
    } routeRequest{};
    routeRequest.header.nlmsg_len = sizeof routeRequest;
    routeRequest.header.nlmsg_type = RTM_GETROUTE;
    routeRequest.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    routeRequest.route.rtm_family = AF_INET;
    std::vector<DefaultRoute> routes;
    if (int32_t error = query(m_querySocket, routeRequest, ++m_sequence,
                              [&](nlmsghdr* message) { collectDefaultRoutes(message, routes); }))
        return error;

    // The kernel prefers the default route of the lowest metric; the first one over an up interface carries
    // the traffic.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const DefaultRoute& a, const DefaultRoute& b) { return a.priority < b.priority; });
    for (const DefaultRoute& route : routes) {
        struct {
            nlmsghdr header;
            ifinfomsg link;
        } linkRequest{};
        linkRequest.header.nlmsg_len = sizeof linkRequest;
        linkRequest.header.nlmsg_type = RTM_GETLINK;
        linkRequest.header.nlmsg_flags = NLM_F_REQUEST;
        linkRequest.link.ifi_family = AF_UNSPEC;
        linkRequest.link.ifi_index = route.interfaceIndex;
        Link link;
        if (query(m_querySocket, linkRequest, ++m_sequence, [&](nlmsghdr* message) { readLink(message, link); }))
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
    std::ifstream uevent(m_interfacesFolder / interfaceName / "uevent");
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
    int descriptor = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE);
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
    try {
        m_watcher = std::thread([socket = m_watchSocket, wake = m_wakeDescriptor, onChange = std::move(onChange)] {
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
                runGuarded(onChange, "the network monitor");
            }
        });
    } catch (const std::system_error& error) {
        close(m_wakeDescriptor);
        m_wakeDescriptor = -1;
        return error.code().value();
    }
    return 0;
}

void NetlinkReachabilitySource::stopWatching()
{
    if (m_watcher.joinable()) {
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

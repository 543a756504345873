#pragma once

#include "RoreDed/Network/ReachabilitySource.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

// The network state from the kernel's routing (NETLINK_ROUTE), in the network namespace of the thread that opens
// it. The internet is reachable when the kernel would send a packet for a global address of either family, IPv4
// first, out of an interface that is up: through a default route of the main table or of any table the policy
// rules pick. The path goes over a modem when that interface's uevent says DEVTYPE=wwan. A child forked without
// exec reads and watches through sockets of its own, on a thread of its own.
class NetlinkReachabilitySource final : public ReachabilitySource {
public:
    // `interfacesFolder` holds one folder per interface with its uevent file.
    static RoreDedExpected<std::unique_ptr<NetlinkReachabilitySource>, int32_t>
    open(std::filesystem::path interfacesFolder = "/sys/class/net");
    ~NetlinkReachabilitySource() override;

    RoreDedExpected<ReachabilityFlags, int32_t> readFlags() override;
    int32_t subscribe() override;
    int32_t startWatching(std::function<void()> onChange) override;
    void stopWatching() override;

private:
    NetlinkReachabilitySource(int querySocket, std::filesystem::path interfacesFolder);

    bool isWWAN(const std::string& interfaceName) const;
    void restartInChild(bool clientWorks);

    int m_querySocket;
    const std::filesystem::path m_interfacesFolder;
    roreded::GatedMutex m_queryMutex;
    uint32_t m_sequence = 0;
    int m_watchSocket = -1;
    int m_wakeDescriptor = -1;
    std::thread m_watcher;
    std::function<void()> m_onChange;
    // The watcher's passes through the fork gate.
    std::shared_ptr<ForkGate::Lender> m_watcherHolds;
    ForkHook m_forkHook{[this](bool clientWorks) { restartInChild(clientWorks); }};
};

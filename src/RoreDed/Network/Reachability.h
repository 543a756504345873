#pragma once

#include "RoreDed/Network/ReachabilityFlags.h"
#include "RoreDed/Network/ReachabilitySource.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/MainLoop.h"
#include "RoreDed/Runtime/NotificationCenter.h"
#include "RoreDed/Runtime/SerialQueue.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Why the network monitor could not be made or started, with the system's error code (an errno value).
struct ReachabilityError {
    enum class Kind {
        failedToCreateWithAddress, // the system refused the routing socket
        unableToSetCallback,       // subscribing to route and link changes failed
        unableToSetDispatchQueue,  // the thread that receives changes could not start
        unableToGetFlags,          // reading the routing tables failed
    };

    Kind kind;
    int32_t code;

    // The case name and the system's text, such as "unableToGetFlags(13: Permission denied)".
    std::string description() const;
};

// Watches whether the machine can reach the internet and tells subscribers whenever that changes. The upload
// queues pause and resume on its callbacks; the event context reads its connection kind.
//
// Changes are read on the monitor's own serial queue; subscribers and the "reachabilityChanged" notification
// run on the notification queue (on the changing thread when there is none), after the change. Subscribers
// receive the monitor itself. Pending work holds the monitor weakly, so nothing runs once it is gone.
class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    using Connection = ReachabilityConnection;
    static constexpr const char* changedNotification = "reachabilityChanged";

    // A monitor over the kernel's routing tables of the calling thread's network namespace.
    static RoreDedExpected<std::shared_ptr<Reachability>, ReachabilityError>
    create(std::shared_ptr<roreded::MainLoop> notificationQueue,
           NotificationCenter& notificationCenter = NotificationCenter::defaultCenter());
    // A monitor over any source of network state.
    static std::shared_ptr<Reachability> create(std::unique_ptr<ReachabilitySource> source,
                                                std::shared_ptr<roreded::MainLoop> notificationQueue,
                                                NotificationCenter& notificationCenter = NotificationCenter::defaultCenter());
    ~Reachability();
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    // Starts watching; nothing when it already runs. The first start always notifies once with the current
    // state; later ones only when the state differs from the last one seen. A failure leaves it stopped.
    [[nodiscard]] std::optional<ReachabilityError> startNotifier();
    void stopNotifier();
    bool notifierRunning() const { return m_notifierRunning.load(); }

    // The current kind; reads the state first when none was read yet. Never call it from a subscriber of the
    // monitor's own serial queue while no state was read (it would wait for itself).
    Connection connection();
    // The last state read, if any.
    std::optional<ReachabilityFlags> flags() const;

    RoreDedMulticastCallback<std::shared_ptr<Reachability>> onReachable;
    RoreDedMulticastCallback<std::shared_ptr<Reachability>> onUnreachable;

private:
    Reachability(std::unique_ptr<ReachabilitySource> source, std::shared_ptr<roreded::MainLoop> notificationQueue,
                 NotificationCenter& notificationCenter);

    // On the serial queue: reads the state and notifies when it changed. The error when it could not be read.
    std::optional<int32_t> setReachabilityFlags();
    void notifyReachabilityChanged();

    // No flags read yet.
    static constexpr int64_t noFlags = -1;

    std::unique_ptr<ReachabilitySource> m_source;
    std::shared_ptr<roreded::MainLoop> m_notificationQueue;
    NotificationCenter& m_notificationCenter;
    roreded::GatedMutex m_notifierMutex;
    std::atomic<bool> m_notifierRunning{false};
    std::atomic<int64_t> m_flags{noFlags};
    SerialQueue m_queue{"roreded.reachability"};
};

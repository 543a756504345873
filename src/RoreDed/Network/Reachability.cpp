/*
 * Turns network flags read from a source into a connection state and tells observers when it
 * changes. The source's watcher queues a read on m_queue; setReachabilityFlags stores the result
 * in the atomic m_flags and, if it differs from the previous one, sends a notification through the
 * notification queue or, without one, directly. Starting and stopping are serialised by
 * m_notifierMutex, while flags() reads without a lock.
 */
#include "RoreDed/Network/Reachability.h"

#include "RoreDed/Network/NetlinkReachabilitySource.h"
#include "RoreDed/Runtime/RoreDedLog.h"

#include <cstring>

namespace {

const char* kindName(ReachabilityError::Kind kind)
{
    switch (kind) {
    case ReachabilityError::Kind::failedToCreateWithAddress:
        return "failedToCreateWithAddress";
    case ReachabilityError::Kind::unableToSetCallback:
        return "unableToSetCallback";
    case ReachabilityError::Kind::unableToSetDispatchQueue:
        return "unableToSetDispatchQueue";
    // Leaves the switch for the final return, so a value outside the enumerators still yields a
    // string.
    case ReachabilityError::Kind::unableToGetFlags:
        break;
    }
    return "unableToGetFlags";
}

} // namespace

std::string ReachabilityError::description() const
{
    // The code is an errno: EBADF (9) from startWatching reads "unableToSetDispatchQueue(9: Bad
    // file descriptor)" on Linux.
    return std::string(kindName(kind)) + "(" + std::to_string(code) + ": " + std::strerror(code) + ")";
}

RoreDedExpected<std::shared_ptr<Reachability>, ReachabilityError>
Reachability::create(std::shared_ptr<roreded::MainLoop> notificationQueue, NotificationCenter& notificationCenter)
{
    auto source = NetlinkReachabilitySource::open();
    if (!source)
        return ReachabilityError{ReachabilityError::Kind::failedToCreateWithAddress, source.error()};
    return create(std::move(source).value(), std::move(notificationQueue), notificationCenter);
}

std::shared_ptr<Reachability> Reachability::create(std::unique_ptr<ReachabilitySource> source,
                                                   std::shared_ptr<roreded::MainLoop> notificationQueue,
                                                   NotificationCenter& notificationCenter)
{
    // A shared_ptr must own the object, because the notifier and the notifications reach it
    // through weak_from_this().
    return std::shared_ptr<Reachability>(
        new Reachability(std::move(source), std::move(notificationQueue), notificationCenter));
}

Reachability::Reachability(std::unique_ptr<ReachabilitySource> source,
                           std::shared_ptr<roreded::MainLoop> notificationQueue, NotificationCenter& notificationCenter)
    : m_source(std::move(source)), m_notificationQueue(std::move(notificationQueue)),
      m_notificationCenter(notificationCenter)
{
}

Reachability::~Reachability()
{
    stopNotifier();
}

std::optional<ReachabilityError> Reachability::startNotifier()
{
    std::lock_guard lock(m_notifierMutex);
    if (m_notifierRunning.load())
        return std::nullopt;
    // Subscribing comes before the first read, so a change made in between is still reported
    // instead of being lost.
    if (int32_t error = m_source->subscribe()) {
        m_source->stopWatching();
        return ReachabilityError{ReachabilityError::Kind::unableToSetCallback, error};
    }
    std::weak_ptr<Reachability> weakSelf = weak_from_this();
    // The watcher stops before the queue goes (the destructor stops it first), so it may use the queue as is.
    int32_t error = m_source->startWatching([this, weakSelf] {
        m_queue.async([weakSelf] {
            if (auto self = weakSelf.lock()) {
                if (std::optional<int32_t> failure = self->setReachabilityFlags())
                    roreDedLog("Unable to read the network state: " + std::string(std::strerror(*failure)));
            }
        });
    });
    if (error) {
        m_source->stopWatching();
        return ReachabilityError{ReachabilityError::Kind::unableToSetDispatchQueue, error};
    }
    std::optional<int32_t> failure;
    m_queue.sync([&] { failure = setReachabilityFlags(); });
    if (failure) {
        m_source->stopWatching();
        return ReachabilityError{ReachabilityError::Kind::unableToGetFlags, *failure};
    }
    // Set only once every step has succeeded; each failure above undoes the watching, so a later
    // call can start afresh.
    m_notifierRunning.store(true);
    return std::nullopt;
}

void Reachability::stopNotifier()
{
    std::lock_guard lock(m_notifierMutex);
    // Joining under the mutex cannot deadlock, since the watcher's callback only queues work and
    // never takes m_notifierMutex. The last flags stay stored.
    m_source->stopWatching();
    m_notifierRunning.store(false);
}

// Each caller runs this on m_queue. A failed read returns its errno and leaves the stored flags
// untouched.
std::optional<int32_t> Reachability::setReachabilityFlags()
{
    RoreDedExpected<ReachabilityFlags, int32_t> flags = m_source->readFlags();
    if (!flags)
        return flags.error();
    // The exchange stores the new flags before anyone is notified, so a direct notification,
    // already running on m_queue, finds them in connection() and does not wait on that queue
    // again.
    int64_t old = m_flags.exchange(flags.value());
    if (old != static_cast<int64_t>(flags.value()))
        notifyReachabilityChanged();
    return std::nullopt;
}

std::optional<ReachabilityFlags> Reachability::flags() const
{
    int64_t flags = m_flags.load();
    if (flags == noFlags)
        return std::nullopt;
    return static_cast<ReachabilityFlags>(flags);
}

Reachability::Connection Reachability::connection()
{
    // This first read can itself send a notification; if it fails, the answer is unavailable.
    if (!flags())
        m_queue.sync([this] { (void)setReachabilityFlags(); });
    std::optional<ReachabilityFlags> current = flags();
    return current ? connectionForFlags(*current) : Connection::unavailable;
}

void Reachability::notifyReachabilityChanged()
{
    std::weak_ptr<Reachability> weakSelf = weak_from_this();
    auto notify = [weakSelf] {
        std::shared_ptr<Reachability> self = weakSelf.lock();
        if (!self)
            return;
        // Judged when the notification runs, not when it was queued: after two quick changes both
        // may report the later state.
        if (self->connection() != Connection::unavailable)
            self->onReachable.invoke(self);
        else
            self->onUnreachable.invoke(self);
        self->m_notificationCenter.post(changedNotification, self.get());
    };
    if (m_notificationQueue)
        m_notificationQueue->post(std::move(notify));
    else
        notify();
}

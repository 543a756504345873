/*
 * Checks how network state becomes a connection kind and when a monitor tells its subscribers,
 * first with a scripted source and then against the kernel. The scripted tests share a Script with
 * the source inside the monitor: the test sets flags or errors there, fires the change callback,
 * and the monitor reads the flags again. Announcements collects what subscribers hear, in order,
 * and lets a test wait for it across threads. The netlink tests run ip commands in a fresh network
 * namespace, and are skipped where the machine does not permit one.
 */
#include "RoreDed/Network/NetlinkReachabilitySource.h"
#include "RoreDed/Network/Reachability.h"
#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Support/NetworkNamespace.h"
#include "Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Connection = ReachabilityConnection;

TEST(ReachabilityFlags, ConnectionKindFollowsReachableRequiredAndAutomaticBits)
{
    struct Case {
        ReachabilityFlags flags;
        Connection expected;
    };
    // The bits build on each other. 0x2 alone gives wifi; adding 0x4 (0x6) takes it away; adding
    // 0x8 (0xE) or 0x20 (0x26) gives it back; adding 0x10 to 0xE (0x1E) takes it away again.
    // Without 0x2 nothing helps, as 0xC shows. isWWAN turns wifi into cellular but does not rescue
    // 0x6.
    const Case cases[] = {
        {0x2, Connection::wifi},
        {0x6, Connection::unavailable},
        {0xE, Connection::wifi},
        {0x26, Connection::wifi},
        {0x1E, Connection::unavailable},
        {0x0, Connection::unavailable},
        {0xC, Connection::unavailable},
        {0x2 | ReachabilityFlag::isWWAN, Connection::cellular},
        {0x6 | ReachabilityFlag::isWWAN, Connection::unavailable},
    };
    for (const Case& each : cases)
        EXPECT_EQ(connectionForFlags(each.flags), each.expected) << "flags " << each.flags;
}

TEST(ReachabilityFlags, DescriptionShowsOneCharacterPerBit)
{
    EXPECT_EQ(reachabilityFlagsDescription(0x2), "-R -------");
    EXPECT_EQ(reachabilityFlagsDescription(0x0), "-- -------");
    // Eight bits are set, six in 0x3F and two in 0x30000, and eight letters appear.
    EXPECT_EQ(reachabilityFlagsDescription(0x3003F), "-R ctiCDld");
    // The text is the same as for 0x2 alone, so the description does not tell a cellular
    // connection from wifi. Use the connection kind for that.
    EXPECT_EQ(reachabilityFlagsDescription(0x2 | ReachabilityFlag::isWWAN), "-R -------");
}

// A source whose state and failures the test sets, and whose change signal the test fires.
class ScriptedSource final : public ReachabilitySource {
public:
    // Shared by the test and the source, because the monitor owns the source and takes it along
    // when it goes. The test's share keeps the script alive, so it can still be examined
    // afterwards.
    struct Script {
        std::mutex mutex;
        ReachabilityFlags flags = 0;
        int32_t readError = 0;
        int32_t subscribeError = 0;
        int32_t watchError = 0;
        // Set only while watching; stopWatching clears it, and a failed start leaves it as it was.
        std::function<void()> onChange;
        bool watching = false;
        // Counts every read, failed ones included. Together with the condition below it lets a
        // test wait until a change has really been picked up.
        int reads = 0;
        std::condition_variable read;
    };

    explicit ScriptedSource(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    RoreDedExpected<ReachabilityFlags, int32_t> readFlags() override
    {
        std::lock_guard lock(m_script->mutex);
        ++m_script->reads;
        // Notifying before the flags are returned is fine: the lock is held until the function
        // ends, so a waiting test goes on only after this read has taken its value.
        m_script->read.notify_all();
        if (m_script->readError)
            return m_script->readError;
        return m_script->flags;
    }
    int32_t subscribe() override { return m_script->subscribeError; }
    int32_t startWatching(std::function<void()> onChange) override
    {
        std::lock_guard lock(m_script->mutex);
        // A failure returns before anything is stored, so watching stays false and no callback is
        // kept.
        if (m_script->watchError)
            return m_script->watchError;
        m_script->onChange = std::move(onChange);
        m_script->watching = true;
        return 0;
    }
    void stopWatching() override
    {
        std::lock_guard lock(m_script->mutex);
        m_script->onChange = nullptr;
        m_script->watching = false;
    }

private:
    std::shared_ptr<Script> m_script;
};

// Records what a monitor announces, in order, and lets the test wait for a number of announcements.
class Announcements {
public:
    // Has to be built before startNotifier, so that the subscriptions exist when the starting
    // state is announced. The callbacks hold a pointer to this object, so it must stay in place
    // and not be copied or moved.
    explicit Announcements(const std::shared_ptr<Reachability>& monitor)
    {
        m_reachable = monitor->onReachable.subscribe(
            [this](const std::shared_ptr<Reachability>& from) { record(connectionName(from->connection())); });
        m_unreachable =
            monitor->onUnreachable.subscribe([this](const std::shared_ptr<Reachability>&) { record("unreachable"); });
    }

    std::vector<std::string> waitFor(size_t count)
    {
        std::unique_lock lock(m_mutex);
        // Gives up after 10 seconds and returns whatever has arrived, so a missing announcement
        // shows as a shorter list in the caller's comparison instead of a hang. The list can also
        // hold more than count, which exposes unwanted announcements.
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen.size() >= count; });
        return m_seen;
    }

private:
    // Runs on whichever thread delivers the announcement while the test may be waiting in waitFor,
    // hence the lock.
    void record(std::string what)
    {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(std::move(what));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_seen;
    // The tokens are declared after the mutex and the list, so they are released first, while
    // everything the callbacks touch still exists.
    std::shared_ptr<RegistrationToken> m_reachable;
    std::shared_ptr<RegistrationToken> m_unreachable;
};

class ScriptedReachability : public ::testing::Test {
protected:
    // A pointer rather than a plain member, so a test can put in a fresh script for each case.
    std::shared_ptr<ScriptedSource::Script> script = std::make_shared<ScriptedSource::Script>();
    // Serves as the notification queue. Nothing posted to it runs until the test calls
    // runUntilIdle, which lets a test look at the state between posting and delivery.
    std::shared_ptr<ManualMainLoop> loop = std::make_shared<ManualMainLoop>(std::make_shared<roreded::ManualClock>());
    NotificationCenter center;

    std::shared_ptr<Reachability> makeMonitor()
    {
        return Reachability::create(std::make_unique<ScriptedSource>(script), loop, center);
    }
    void fireChange()
    {
        // The callback is copied under the lock and called without it. Calling it while holding
        // the mutex could deadlock, because the monitor answers a change by reading the flags, and
        // readFlags takes the same mutex.
        std::function<void()> onChange;
        {
            std::lock_guard lock(script->mutex);
            onChange = script->onChange;
        }
        // Fails when nothing is being watched. The assertion leaves only this function, so the
        // calling test goes on.
        ASSERT_TRUE(onChange);
        onChange();
    }
};

TEST_F(ScriptedReachability, FirstStartNotifiesOnceOnTheNotificationQueueAndASecondStartNothing)
{
    script->flags = 0x2;
    auto monitor = makeMonitor();
    std::vector<std::string> seen;
    auto token = monitor->onReachable.subscribe([&](const std::shared_ptr<Reachability>& from) {
        EXPECT_TRUE(loop->isMainThread());
        EXPECT_EQ(from, monitor);
        seen.push_back("reachable");
    });
    int posted = 0;
    auto observer = center.addObserver(Reachability::changedNotification, monitor.get(),
                                       [&](const RoreDedNotification&) { ++posted; });

    // startNotifier returns an error or nothing, so a false result means that it started.
    EXPECT_FALSE(monitor->startNotifier());
    EXPECT_TRUE(monitor->notifierRunning());
    EXPECT_TRUE(seen.empty()) << "subscribers run later, on the notification queue";
    // Starting again is accepted but must not queue a second announcement. Both starts come before
    // the loop runs, so a duplicate would show in the two counts below.
    EXPECT_FALSE(monitor->startNotifier());
    loop->runUntilIdle();
    EXPECT_EQ(seen, std::vector<std::string>{"reachable"});
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(monitor->connection(), Connection::wifi);
}

TEST_F(ScriptedReachability, ChangesNotifyOnlyWhenTheStateDiffers)
{
    // Without a notification queue, subscribers run on the monitor's own queue right after each change.
    auto monitor = Reachability::create(std::make_unique<ScriptedSource>(script), nullptr, center);
    Announcements announcements(monitor);
    // The observer runs on the monitor's own queue, so the counter needs its own lock and a way to
    // wait for it.
    std::mutex postedMutex;
    std::condition_variable postedChanged;
    int posted = 0;
    auto observer = center.addObserver(Reachability::changedNotification, monitor.get(), [&](const RoreDedNotification&) {
        std::lock_guard lock(postedMutex);
        ++posted;
        postedChanged.notify_all();
    });
    ASSERT_FALSE(monitor->startNotifier());
    EXPECT_EQ(announcements.waitFor(1), std::vector<std::string>{"unreachable"});

    // Each change is read before the next one is made, so none is merged into the next.
    auto change = [&](ReachabilityFlags flags) {
        int readsBefore = 0;
        {
            std::lock_guard lock(script->mutex);
            script->flags = flags;
            // Taken under the same lock that sets the flags. Any read counted after this point is
            // therefore bound to see the new flags.
            readsBefore = script->reads;
        }
        fireChange();
        std::unique_lock lock(script->mutex);
        // Waits without a time limit: a monitor that never reads again after a change would hang
        // the test here.
        script->read.wait(lock, [&] { return script->reads > readsBefore; });
    };
    // The starting flags were already 0, so this change is read but announces nothing. The exact
    // list compared after the next change proves it.
    change(0x0);
    change(0x2);
    EXPECT_EQ(announcements.waitFor(2), (std::vector<std::string>{"unreachable", "wifi"}));
    change(0x2 | ReachabilityFlag::isWWAN);
    // The same flags once more, which must not announce cellular twice.
    change(0x2 | ReachabilityFlag::isWWAN);
    change(0x6);
    EXPECT_EQ(announcements.waitFor(4), (std::vector<std::string>{"unreachable", "wifi", "cellular", "unreachable"}));
    std::unique_lock lock(postedMutex);
    // The notification is counted separately from the subscribers' list, so it may still be on its
    // way when the fourth announcement has arrived. Six states were read, the start and five
    // changes, and four of them differed: unreachable, wifi, cellular, unreachable.
    postedChanged.wait_for(lock, std::chrono::seconds(10), [&] { return posted >= 4; });
    EXPECT_EQ(posted, 4);
}

TEST_F(ScriptedReachability, FailuresAreReportedAsTheirKindAndLeaveTheNotifierStopped)
{
    struct Case {
        // A pointer to a member, so one loop can set a different error field of the script for
        // each case.
        int32_t ScriptedSource::Script::*field;
        ReachabilityError::Kind kind;
    };
    const Case cases[] = {
        {&ScriptedSource::Script::subscribeError, ReachabilityError::Kind::unableToSetCallback},
        {&ScriptedSource::Script::watchError, ReachabilityError::Kind::unableToSetDispatchQueue},
        {&ScriptedSource::Script::readError, ReachabilityError::Kind::unableToGetFlags},
    };
    for (const Case& each : cases) {
        // A fresh script carries only this case's error. The monitor has to be made after it,
        // because makeMonitor hands over the script held at that moment.
        script = std::make_shared<ScriptedSource::Script>();
        (*script).*each.field = EACCES;
        auto monitor = makeMonitor();
        std::optional<ReachabilityError> error = monitor->startNotifier();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, each.kind);
        EXPECT_EQ(error->code, EACCES);
        EXPECT_FALSE(monitor->notifierRunning());
        // Holds whichever step failed: a start that reports an error must not leave the source
        // watching.
        EXPECT_FALSE(script->watching);
    }
    // 13 is the value of EACCES on Linux, and the text in brackets is the system's own message for
    // it.
    EXPECT_EQ((ReachabilityError{ReachabilityError::Kind::unableToGetFlags, EACCES}.description()),
              "unableToGetFlags(13: Permission denied)");
}

TEST_F(ScriptedReachability, AnUnreadableStateReadsAsUnavailable)
{
    script->readError = EIO;
    auto monitor = makeMonitor();
    // The connection can be asked for without starting the notifier. A failed read counts as
    // unavailable and is not reported as an error here.
    EXPECT_EQ(monitor->connection(), Connection::unavailable);
    EXPECT_FALSE(monitor->flags());
}

TEST_F(ScriptedReachability, NothingIsAnnouncedOnceTheMonitorIsGone)
{
    auto monitor = makeMonitor();
    int seen = 0;
    auto token = monitor->onUnreachable.subscribe([&](const auto&) { ++seen; });
    // The start leaves an announcement waiting on the loop, which has not run yet.
    ASSERT_FALSE(monitor->startNotifier());
    // Drops the last reference. The subscriber's token is still held, so the silence checked below
    // comes from the monitor being gone and not from an ended subscription.
    monitor.reset();
    EXPECT_FALSE(script->watching);
    // Delivers what was queued before the monitor went. It must find no monitor to announce and do
    // nothing.
    loop->runUntilIdle();
    EXPECT_EQ(seen, 0);
}

// Sends error output along with the normal output. A failing command ends only this helper: the
// failure is recorded and the caller goes on with its next step.
void run(const std::string& command)
{
    ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
}

TEST(NetlinkReachability, FollowsTheDefaultRouteOfANetworkNamespace)
{
    // The result is false when no namespace could be made, which leads to the skip below. The
    // assertions inside the lambda end only the lambda, not the whole test.
    bool permitted = runInNewNetworkNamespace([] {
        // Made inside the namespace, so that it watches this namespace's routes and not the
        // machine's. Without a notification queue, announcements arrive on the monitor's own
        // queue, with no loop to run.
        auto monitor = Reachability::create(nullptr);
        ASSERT_TRUE(monitor) << monitor.error().description();
        Announcements announcements(monitor.value());
        ASSERT_FALSE(monitor.value()->startNotifier());
        EXPECT_EQ(announcements.waitFor(1), std::vector<std::string>{"unreachable"});

        // Bringing the interface up adds local routes but no default route: no change to announce.
        run("ip link set lo up");
        run("ip route add default dev lo");
        // The exact list also shows that bringing the interface up announced nothing: an extra
        // entry would sit between these two.
        EXPECT_EQ(announcements.waitFor(2), (std::vector<std::string>{"unreachable", "wifi"}));
        run("ip route del default dev lo");
        EXPECT_EQ(announcements.waitFor(3), (std::vector<std::string>{"unreachable", "wifi", "unreachable"}));
        run("ip route add default dev lo");
        // Waits for the route to be noticed before the interface goes down, so the two changes
        // cannot merge into one. The full list is compared after the last step.
        EXPECT_EQ(announcements.waitFor(4).size(), 4u);
        // Taking the interface down takes its default route along.
        run("ip link set lo down");
        std::vector<std::string> seen = announcements.waitFor(5);
        EXPECT_EQ(seen, (std::vector<std::string>{"unreachable", "wifi", "unreachable", "wifi", "unreachable"}));
        EXPECT_EQ(monitor.value()->connection(), Connection::unavailable);
        monitor.value()->stopNotifier();
        EXPECT_FALSE(monitor.value()->notifierRunning());
    });
    if (!permitted)
        GTEST_SKIP() << "this machine does not permit a new network namespace (unshare(CLONE_NEWNET) refused)";
}

TEST(NetlinkReachability, ADefaultRouteOverAModemIsCellular)
{
    TemporaryDirectory interfaces;
    // An output stream creates a file but not its directory, so the directory has to exist first.
    std::filesystem::create_directories(interfaces / "lo");
    // Has the form of the uevent file the kernel keeps for an interface, with DEVTYPE=wwan marking
    // a modem. The loopback device can thus play the modem, because the source is told to look in
    // this directory. The unnamed stream closes at the end of the statement, so the text is on
    // disk before the source reads it.
    std::ofstream(interfaces / "lo" / "uevent") << "INTERFACE=lo\nIFINDEX=1\nDEVTYPE=wwan\n";
    bool permitted = runInNewNetworkNamespace([&] {
        run("ip link set lo up");
        run("ip route add default dev lo");
        auto source = NetlinkReachabilitySource::open(interfaces.path());
        ASSERT_TRUE(source);
        // Given a source, create returns the monitor itself. The form without one, used in the
        // tests above, opens its own source and can return an error instead.
        auto monitor = Reachability::create(std::move(source).value(), nullptr);
        EXPECT_EQ(monitor->connection(), Connection::cellular);
        EXPECT_EQ(monitor->flags(), ReachabilityFlag::reachable | ReachabilityFlag::isWWAN);
    });
    if (!permitted)
        GTEST_SKIP() << "this machine does not permit a new network namespace (unshare(CLONE_NEWNET) refused)";
}

// An interface "cable" whose far end is plugged in, both up, with no route of its own beyond the link-local ones.
void plugInACable()
{
    run("ip link add cable type veth peer name far");
    run("ip link set cable up");
    // A veth end has a carrier only while both ends are up, so the far one is needed even though
    // no case uses it directly.
    run("ip link set far up");
}

// The path the kernel would take to the internet, for each way a network can be set up; each case gets a fresh
// namespace with a cable (a veth pair) plugged in and up, and no route beyond the ones the case adds.
TEST(NetlinkReachability, ADefaultRouteOfEitherFamilyOrPickedByAPolicyRuleIsReachable)
{
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        Connection expected;
    };
    // A default route counts only if the policy rules lead to it. A rule added without a priority
    // comes before the main table's rule at 32766, so "lookup 100" makes table 100 count. A rule
    // at priority 1 that answers unreachable is met before the main table, so the default route
    // there is never used.
    const Case cases[] = {
        {"no default route of either family", {"ip -6 route add 2001:db8:1::/48 dev cable"}, Connection::unavailable},
        {"an IPv4 default route", {"ip route add default dev cable"}, Connection::wifi},
        {"an IPv6 default route only", {"ip -6 route add default dev cable"}, Connection::wifi},
        {"an IPv4 default route in a table a policy rule picks",
         {"ip route add default dev cable table 100", "ip rule add lookup 100"},
         Connection::wifi},
        {"an IPv6 default route in a table a policy rule picks",
         {"ip -6 route add default dev cable table 100", "ip -6 rule add lookup 100"},
         Connection::wifi},
        {"a default route in a table no rule picks", {"ip route add default dev cable table 100"}, Connection::unavailable},
        {"a default route a policy rule bars",
         {"ip route add default dev cable", "ip rule add priority 1 unreachable"},
         Connection::unavailable},
    };
    for (const Case& each : cases) {
        bool permitted = runInNewNetworkNamespace([&] {
            plugInACable();
            for (const std::string& command : each.commands)
                run(command);
            // Made after the commands have run and asked once without the notifier, so this checks
            // the state read at that moment rather than changes being followed.
            auto monitor = Reachability::create(nullptr);
            ASSERT_TRUE(monitor) << monitor.error().description();
            // Compares names rather than enum values, so a failure prints words such as "wifi".
            EXPECT_STREQ(connectionName(monitor.value()->connection()), connectionName(each.expected)) << each.name;
        });
        // A refusal in any case skips the entire test, not just that case.
        if (!permitted)
            GTEST_SKIP() << "this machine does not permit a new network namespace (unshare(CLONE_NEWNET) refused)";
    }
}

TEST(NetlinkReachability, FollowsIPv6RoutesAndPolicyRules)
{
    bool permitted = runInNewNetworkNamespace([] {
        plugInACable();
        auto monitor = Reachability::create(nullptr);
        ASSERT_TRUE(monitor) << monitor.error().description();
        Announcements announcements(monitor.value());
        ASSERT_FALSE(monitor.value()->startNotifier());
        EXPECT_EQ(announcements.waitFor(1), std::vector<std::string>{"unreachable"});

        // Changes nothing by itself, as no rule picks table 100 yet. The wifi announcement is due
        // only after the rule on the next line, so the monitor has to follow rule changes as well
        // as routes.
        run("ip -6 route add default dev cable table 100");
        run("ip -6 rule add lookup 100");
        EXPECT_EQ(announcements.waitFor(2), (std::vector<std::string>{"unreachable", "wifi"}));
        // Comes before every rule but the one at priority 0, so the default route is still there
        // but no longer reached. No route is removed, which makes the rule change the only sign of
        // the loss.
        run("ip -6 rule add priority 1 unreachable");
        EXPECT_EQ(announcements.waitFor(3), (std::vector<std::string>{"unreachable", "wifi", "unreachable"}));
        monitor.value()->stopNotifier();
    });
    if (!permitted)
        GTEST_SKIP() << "this machine does not permit a new network namespace (unshare(CLONE_NEWNET) refused)";
}

} // namespace

/*
 * Drives the session manager through a manual clock and a lifecycle publisher that the tests fire
 * by hand, so no test waits for real time. Reads take their own time argument, while lifecycle
 * events carry none, so tests that need an event at a later moment move the clock first. The
 * fixture counts change notifications, which shows whether a call replaced the session or left it
 * alone. Most results are checked twice, by the id returned and by the logged reason.
 */
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Session/RoreDedSessionManager.h"
#include "RoreDed/Support/LogCapture.h"
#include "RoreDed/Utils/RoreDedUUID.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Reason = RoreDedSessionManager::SessionIDChangeReason;

// A whole number of seconds, so the start timestamp can be compared exactly as the double
// 1'700'000'000.0.
const RoreDedDate start = RoreDedDate(std::chrono::seconds(1'700'000'000));

// Member order matters: the manager needs the clock and the publisher, and the token needs the
// manager. Destruction runs in reverse, so the subscription token goes first, while the counter
// its callback increments still exists.
class SessionManager : public ::testing::Test {
protected:
    std::shared_ptr<roreded::ManualClock> clock = std::make_shared<roreded::ManualClock>(start);
    ApplicationLifecyclePublisher lifecycle;
    std::shared_ptr<RoreDedSessionManager> manager = std::make_shared<RoreDedSessionManager>(clock, lifecycle);
    RoreDedConfig config{"phc_test"};
    // Atomic because the thread test may deliver the notification from any of its worker threads.
    std::atomic<int> changes = 0;
    std::shared_ptr<RegistrationToken> changeToken =
        manager->onSessionIdChanged.subscribe([this](const RoreDedNoPayload&) { ++changes; });

    // A session started now while the application is active.
    std::string activeSession()
    {
        // Setup has to come first: until then the manager regards the application as being in the
        // background.
        manager->setup(config);
        manager->startSession();
        // The read-only flag keeps this read from creating a session itself, so value() throws if
        // startSession left none behind.
        return manager->getSessionId(clock->now(), true).value();
    }
    // Offsets count from the fixed start and not from the clock's present time, so after(1000s)
    // means the same moment however far a test has moved the clock.
    static RoreDedDate after(std::chrono::seconds seconds) { return start + seconds; }
};

TEST(SessionReasons, RawValuesReadBackAndNothingElseDoes)
{
    for (Reason reason : {Reason::sessionIdEmpty, Reason::sessionStart, Reason::sessionEnd, Reason::sessionReset,
                          Reason::sessionTimeout, Reason::sessionPastMaximumLength, Reason::customSessionId})
        EXPECT_EQ(RoreDedSessionManager::reasonFromRawValue(RoreDedSessionManager::rawValue(reason)), reason);
    // The raw value is a readable phrase and differs from the enumerator's name, which is why the
    // name does not parse back on the next line.
    EXPECT_EQ(RoreDedSessionManager::rawValue(Reason::sessionTimeout), "Session timed out");
    EXPECT_FALSE(RoreDedSessionManager::reasonFromRawValue("sessionTimeout"));
}

TEST_F(SessionManager, AFirstReadWhileActiveCreatesOneTimeOrderedSession)
{
    manager->setup(config);
    LogCapture log;
    std::optional<std::string> id = manager->getSessionId(start);
    ASSERT_TRUE(id);
    std::optional<RoreDedUUID> uuid = RoreDedUUID::fromString(*id);
    ASSERT_TRUE(uuid);
    // Parsing and printing gives the same text back, so the id is already in the form toString
    // produces.
    EXPECT_EQ(uuid->toString(), *id);
    // The high four bits of byte 6 hold the UUID version: a byte of 0x7A shifted right by 4 gives
    // 7, the time-ordered kind.
    EXPECT_EQ(uuid->bytes()[6] >> 4, 7);
    EXPECT_EQ(changes.load(), 1);
    EXPECT_TRUE(log.contains("[RoreDed] New session id created " + *id + " (sessionIdEmpty)"));
    // A second read at the same moment finds the stored session, so the counter below stays at 1.
    EXPECT_EQ(manager->getSessionId(start), id);
    EXPECT_EQ(changes.load(), 1);
}

TEST_F(SessionManager, AReadWhileInactiveOrReadOnlyCreatesNothing)
{
    // Without setup the snapshot reports background, so even an ordinary read creates nothing.
    EXPECT_TRUE(manager->isAppInBackgroundSnapshot());
    EXPECT_FALSE(manager->getSessionId(start));
    manager->setup(config);
    // Setup has made the application active, so here it is the read-only flag alone that prevents
    // a new session.
    EXPECT_FALSE(manager->getSessionId(start, true));
    EXPECT_EQ(changes.load(), 0);
}

// Pins the idle limit at 1800 seconds, with the limit itself still inside the session. What
// follows a timeout depends on the application state: an active one gets a new id, an inactive one
// gets none.
TEST_F(SessionManager, IdleAndLengthLimitsAreStrictAndReadsNeverExtendTheSession)
{
    struct Case {
        const char* name;
        std::chrono::seconds readAfter;
        bool active;
        std::optional<Reason> expected; // nothing: the session is unchanged
        // Tells the two timeout outcomes apart, since both carry the same reason.
        bool cleared;
    };
    const Case cases[] = {
        {"exactly idle limit", 1800s, true, std::nullopt, false},
        {"past idle limit while active", 1801s, true, Reason::sessionTimeout, false},
        {"past idle limit while inactive", 1801s, false, Reason::sessionTimeout, true},
        {"clock set back", -5000s, true, std::nullopt, false},
    };
    for (const Case& each : cases) {
        clock->set(start);
        // One manager serves all rows, so each row begins with a newly started session at the same
        // start time.
        std::string id = activeSession();
        // The clock still stands at start here, so any activity recorded by this event leaves the
        // idle period counting from start.
        if (!each.active)
            lifecycle.onDidEnterBackground.invoke();
        // A read in between does not move the activity time.
        EXPECT_EQ(manager->getSessionId(after(1000s)), id) << each.name;
        LogCapture log;
        // Had the read at 1000 s counted as activity, this read at 1801 s would see only 801 s of
        // idleness and keep the id.
        std::optional<std::string> read = manager->getSessionId(after(each.readAfter));
        if (!each.expected) {
            EXPECT_EQ(read, id) << each.name;
        } else if (each.cleared) {
            EXPECT_FALSE(read) << each.name;
            EXPECT_TRUE(log.contains("[RoreDed] Session id cleared - reason: (sessionTimeout)")) << each.name;
        } else {
            ASSERT_TRUE(read) << each.name;
            EXPECT_NE(*read, id) << each.name;
            EXPECT_TRUE(log.contains("[RoreDed] New session id created " + *read + " (sessionTimeout)")) << each.name;
        }
    }
}

// Separates the length limit from the idle limit by keeping the session busy until it is exactly
// 86400 seconds old.
TEST_F(SessionManager, ASessionPastTwentyFourHoursRotatesDespiteRecentActivity)
{
    std::string id = activeSession();
    // Activity just before each idle limit keeps the session alive for a day.
    for (auto at = 1700s; at < 86400s; at += 1700s) {
        // Steps of 1700 s stay under the 1800 s idle limit. The last one in the loop falls at
        // 85000 s, which leaves 1400 s to the activity recorded at 86400 s.
        clock->set(after(at));
        // Activity is recorded on a change of state, so leaving and returning are both fired; a
        // lone repeat of the active event would record nothing.
        lifecycle.onDidEnterBackground.invoke();
        lifecycle.onDidBecomeActive.invoke();
    }
    clock->set(after(86400s));
    lifecycle.onDidEnterBackground.invoke();
    lifecycle.onDidBecomeActive.invoke();
    EXPECT_EQ(manager->getSessionId(after(86400s)), id) << "exactly the limit changes nothing";
    LogCapture log;
    // Idle time is one second at this point, so the rotation can come only from the length limit,
    // as the logged reason confirms.
    std::optional<std::string> rotated = manager->getSessionId(after(86401s));
    ASSERT_TRUE(rotated);
    EXPECT_NE(*rotated, id);
    EXPECT_TRUE(log.contains("[RoreDed] New session id created " + *rotated + " (sessionPastMaximumLength)"));
}

TEST_F(SessionManager, LifecycleChangesRecordActivityOnlyWhenTheStateChanges)
{
    std::string id = activeSession();
    clock->set(after(1000s));
    lifecycle.onDidBecomeActive.invoke(); // already active: records nothing
    // If the repeated event had recorded activity at 1000 s, the idle time would be 801 s and the
    // id would survive.
    std::optional<std::string> read = manager->getSessionId(after(1801s));
    ASSERT_TRUE(read);
    EXPECT_NE(*read, id) << "idle since the start, so the session timed out";
}

TEST_F(SessionManager, ResigningAndRegainingActivityAfterTheIdleLimitRotates)
{
    std::string id = activeSession();
    clock->set(after(1000s));
    lifecycle.onDidEnterBackground.invoke();
    EXPECT_TRUE(manager->isAppInBackgroundSnapshot());
    // Counted from the resignation at 1000 s the idle time is 1700 s, within the limit; counted
    // from the start it would be 2700 s and past it.
    EXPECT_EQ(manager->getSessionId(after(2700s)), id) << "activity moved to the moment the application resigned";
    clock->set(after(5000s));
    lifecycle.onDidBecomeActive.invoke();
    // The session has been idle for 4000 s. This read is read-only and cannot create a session, so
    // the new id must have been made while the active event was handled.
    std::optional<std::string> rotated = manager->getSessionId(after(5000s), true);
    ASSERT_TRUE(rotated);
    EXPECT_NE(*rotated, id);
    EXPECT_FALSE(manager->isAppInBackgroundSnapshot());

    manager->reset();
    clock->set(after(9000s));
    // The snapshot was active before the reset and stays so, because this event no longer reaches
    // the manager's state.
    lifecycle.onDidEnterBackground.invoke();
    EXPECT_FALSE(manager->isAppInBackgroundSnapshot()) << "after reset the lifecycle is no longer followed";
}

TEST_F(SessionManager, RequestedChangesAndCustomIds)
{
    manager->setup(config);
    bool completed = false;
    // The callback has run by the time startSession returns, which is what lets it capture a local
    // flag by reference.
    manager->startSession([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(manager->sessionStartTimestampSnapshot(), 1'700'000'000.0);
    std::optional<std::string> started = manager->getSessionId(start, true);
    manager->resetSession();
    EXPECT_NE(manager->getSessionId(start, true), started);
    manager->endSession();
    EXPECT_FALSE(manager->getSessionId(start, true));
    EXPECT_FALSE(manager->sessionStartTimestampSnapshot());

    manager->setSessionId("");
    EXPECT_EQ(manager->getSessionId(start, true), "") << "stored unchanged, even empty";
    // An ordinary read treats the empty id as no session and creates one, whereas the read-only
    // read above handed it back as stored.
    std::optional<std::string> replaced = manager->getSessionId(start);
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(replaced->empty());
    // Five notifications: start, reset, end, the custom id, and the session created by the last
    // ordinary read.
    EXPECT_EQ(changes.load(), 5);
}

TEST_F(SessionManager, AReactNativeHostKeepsItsSessionAsItIs)
{
    // The session must exist before the SDK name changes, since startSession does nothing under
    // the React Native name.
    std::string id = activeSession();
    setRoreDedSdkName(roreDedReactNativeSdkName);
    bool completed = false;
    manager->startSession([&] { completed = true; });
    manager->endSession();
    manager->resetSession();
    EXPECT_FALSE(completed);
    // 100000 s is beyond both the idle limit and the 86400 s length limit, yet neither is applied
    // for this host.
    EXPECT_EQ(manager->getSessionId(after(100000s)), id);
    // The name is set through a free function and not on the fixture, so later tests in the same
    // process would still see the React Native name without this.
    setRoreDedSdkName("roreded-ios");
}

TEST_F(SessionManager, ThreadsReadingTheFirstSessionAtOnceCreateOne)
{
    manager->setup(config);
    constexpr int threadCount = 8;
    // Releases the eight threads together, to make their first reads overlap as much as possible.
    std::barrier ready(threadCount);
    std::vector<std::optional<std::string>> seen(threadCount);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index)
        threads.emplace_back([&, index] {
            ready.arrive_and_wait();
            // Each thread writes its own element and the vector is not resized meanwhile, so the
            // results need no lock; they are read after the joins.
            seen[index] = manager->getSessionId(start);
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::optional<std::string>> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    // One distinct value could also mean that every read returned nothing, so the value itself is
    // checked too.
    EXPECT_TRUE(*distinct.begin());
    EXPECT_EQ(changes.load(), 1);
}

} // namespace

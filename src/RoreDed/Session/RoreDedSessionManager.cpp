/*
 * Keeps one session id with its start and last-activity times, and replaces or clears it on expiry
 * or on request. Decisions are made on a copy from snapshot(), without the lock, and
 * setSessionIdInternal() applies them; expiry passes along the id it saw, so that a change made in
 * between wins. The lifecycle events subscribed in setup() keep the background flag, which decides
 * whether getSessionId() replaces an expired session or only clears it. Where the host manages
 * sessions, expiry, start, end and reset change nothing, but setSessionId() still does.
 */
#include "RoreDed/Session/RoreDedSessionManager.h"

#include "RoreDed/RoreDedLibraryInfo.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedUUID.h"

namespace {

struct ReasonNames {
    RoreDedSessionManager::SessionIDChangeReason reason;
    std::string_view caseName;
    std::string_view rawValue;
};

using Reason = RoreDedSessionManager::SessionIDChangeReason;

// Rows are looked up by the numeric value of the reason, so each must stand at the index equal to
// its enum value.
constexpr ReasonNames reasonNames[] = {
    {Reason::sessionIdEmpty, "sessionIdEmpty", "Session id was empty"},
    {Reason::sessionStart, "sessionStart", "Session started"},
    {Reason::sessionEnd, "sessionEnd", "Session ended"},
    {Reason::sessionReset, "sessionReset", "Session was reset"},
    {Reason::sessionTimeout, "sessionTimeout", "Session timed out"},
    {Reason::sessionPastMaximumLength, "sessionPastMaximumLength", "Session past maximum length"},
    {Reason::customSessionId, "customSessionId", "Custom session set"},
};

const ReasonNames& namesOf(Reason reason)
{
    return reasonNames[static_cast<size_t>(reason)];
}

} // namespace

std::string_view RoreDedSessionManager::rawValue(SessionIDChangeReason reason)
{
    return namesOf(reason).rawValue;
}

std::optional<RoreDedSessionManager::SessionIDChangeReason> RoreDedSessionManager::reasonFromRawValue(std::string_view text)
{
    for (const ReasonNames& names : reasonNames)
        if (names.rawValue == text)
            return names.reason;
    return std::nullopt;
}

RoreDedSessionManager::RoreDedSessionManager(std::shared_ptr<roreded::Clock> clock,
                                             ApplicationLifecyclePublisher& lifecycle)
    : m_clock(std::move(clock)), m_lifecycle(lifecycle)
{
}

const std::shared_ptr<RoreDedSessionManager>& RoreDedSessionManager::shared()
{
    // Owned by a shared_ptr from the start, which weak_from_this() in setup() depends on.
    static const std::shared_ptr<RoreDedSessionManager> manager = std::make_shared<RoreDedSessionManager>();
    return manager;
}

std::string RoreDedSessionManager::newSessionId()
{
    return RoreDedUUID::v7().toString();
}

double RoreDedSessionManager::secondsSince1970(RoreDedDate date)
{
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

bool RoreDedSessionManager::sessionsManagedByHost()
{
    return roreDedSdkName() == roreDedReactNativeSdkName;
}

// Each use of the lock is inside a pass: where the client is off in a forked child, a thread of the parent may have
// held it for good, and there the manager has no session and changes none.
RoreDedSessionManager::Snapshot RoreDedSessionManager::snapshot() const
{
    ForkGate::Pass pass;
    if (!pass)
        return {};
    // One hold of the lock covers all four fields, so the id and its times belong to the same
    // session.
    std::lock_guard lock(m_sessionLock);
    return Snapshot{m_sessionId, m_sessionStartTimestamp, m_sessionActivityTimestamp, m_isAppInBackground};
}

void RoreDedSessionManager::setup(const RoreDedConfig&)
{
    // Old subscriptions end before the pass is checked, so they are gone even where setup stops
    // there.
    m_didBecomeActiveToken.reset();
    m_didEnterBackgroundToken.reset();
    ForkGate::Pass pass;
    if (!pass)
        return;
    {
        std::lock_guard lock(m_sessionLock);
        m_isAppInBackground = false;
    }
    // A weak reference keeps the subscriptions from holding the manager alive; an event that
    // arrives after its destruction does nothing.
    std::weak_ptr<RoreDedSessionManager> weakSelf = weak_from_this();
    m_didBecomeActiveToken = m_lifecycle.onDidBecomeActive.subscribe([weakSelf](const RoreDedNoPayload&) {
        if (auto self = weakSelf.lock())
            self->setAppInBackground(false);
    });
    m_didEnterBackgroundToken = m_lifecycle.onDidEnterBackground.subscribe([weakSelf](const RoreDedNoPayload&) {
        if (auto self = weakSelf.lock())
            self->setAppInBackground(true);
    });
}

void RoreDedSessionManager::setAppInBackground(bool inBackground)
{
    ForkGate::Pass pass;
    if (!pass || snapshot().isAppInBackground == inBackground)
        return;
    // Entering or leaving the background counts as activity. A session idle too long is rotated
    // here in both directions, since touchSession() does not look at the flag. It takes the
    // session lock itself, so it must run before the lock below.
    touchSession();
    std::lock_guard lock(m_sessionLock);
    m_isAppInBackground = inBackground;
}

// Asking for the id does not count as activity; only touchSession() and a change of session move
// that time.
std::optional<std::string> RoreDedSessionManager::getSessionId(RoreDedDate at, bool readOnly)
{
    Snapshot current = snapshot();
    if (readOnly || sessionsManagedByHost())
        return current.sessionId;
    // After endSession(), the next such call in the foreground starts a new session. In the
    // background none is created: a cleared session has no timestamps either, so it passes both
    // checks below and comes back empty.
    if ((!current.sessionId || current.sessionId->empty()) && !current.isAppInBackground)
        return setSessionIdInternal(newSessionId(), at, SessionIDChangeReason::sessionIdEmpty, current.sessionId);

    // Both limits are strict, so a session idle for exactly the threshold still stands. The idle
    // limit is tested first and gives the reason when both are exceeded.
    double time = secondsSince1970(at);
    std::optional<SessionIDChangeReason> expired;
    if (current.activityTimestamp && time - *current.activityTimestamp > sessionActivityThreshold)
        expired = SessionIDChangeReason::sessionTimeout;
    else if (current.startTimestamp && time - *current.startTimestamp > sessionMaxLengthThreshold)
        expired = SessionIDChangeReason::sessionPastMaximumLength;
    if (!expired)
        return current.sessionId;
    // No replacement starts in the background; the first call after the return to the foreground
    // creates one.
    if (current.isAppInBackground)
        return setSessionIdInternal(std::nullopt, std::nullopt, *expired, current.sessionId);
    return rotateSession(current.sessionId, at, *expired);
}

std::optional<std::string> RoreDedSessionManager::rotateSession(const std::optional<std::string>& current,
                                                                RoreDedDate at, SessionIDChangeReason reason)
{
    // An empty id is not rotated; getSessionId() replaces it in the foreground.
    if (!current || current->empty())
        return current;
    return setSessionIdInternal(newSessionId(), at, reason, current);
}

// `expected` has two levels: left out, the change is unconditional; holding an empty optional, it
// requires that there is no session. If two threads both see A expired and the first stores B, the
// second expects A, finds B, and returns B while its own new id is dropped.
std::optional<std::string> RoreDedSessionManager::setSessionIdInternal(std::optional<std::string> sessionId,
                                                                      std::optional<RoreDedDate> at,
                                                                      SessionIDChangeReason reason,
                                                                      std::optional<std::optional<std::string>> expected)
{
    ForkGate::Pass pass;
    if (!pass)
        return std::nullopt;
    {
        std::lock_guard lock(m_sessionLock);
        // Another thread changed the session since this change began: its session stands.
        if (expected && *expected != m_sessionId)
            return m_sessionId;
        m_sessionId = sessionId;
        // A new session starts with both times equal. Clearing passes no time, which empties both,
        // so nothing is left to expire.
        std::optional<double> time = at ? std::optional(secondsSince1970(*at)) : std::nullopt;
        m_sessionStartTimestamp = time;
        m_sessionActivityTimestamp = time;
    }
    // Runs after the lock is released, because an observer that asks for the session takes it
    // again. It fires even when the new id equals the old one.
    onSessionIdChanged.invoke();
    std::string reasonName(namesOf(reason).caseName);
    if (sessionId)
        roreDedLog("New session id created " + *sessionId + " (" + reasonName + ")");
    else
        roreDedLog("Session id cleared - reason: (" + reasonName + ")");
    return sessionId;
}

void RoreDedSessionManager::setSessionId(std::string sessionId)
{
    // Unlike start, end and reset, this has no host check, and it replaces whatever session
    // stands.
    setSessionIdInternal(std::move(sessionId), m_clock->now(), SessionIDChangeReason::customSessionId);
}

void RoreDedSessionManager::startSession(const std::function<void()>& completion)
{
    if (sessionsManagedByHost())
        return;
    // The completion runs on the calling thread, after the observers of the change.
    setSessionIdInternal(newSessionId(), m_clock->now(), SessionIDChangeReason::sessionStart);
    if (completion)
        completion();
}

void RoreDedSessionManager::endSession(const std::function<void()>& completion)
{
    if (sessionsManagedByHost())
        return;
    setSessionIdInternal(std::nullopt, std::nullopt, SessionIDChangeReason::sessionEnd);
    if (completion)
        completion();
}

void RoreDedSessionManager::resetSession()
{
    if (sessionsManagedByHost())
        return;
    setSessionIdInternal(newSessionId(), m_clock->now(), SessionIDChangeReason::sessionReset);
}

void RoreDedSessionManager::touchSession()
{
    ForkGate::Pass pass;
    if (!pass || sessionsManagedByHost())
        return;
    Snapshot current = snapshot();
    if (!current.sessionId)
        return;
    RoreDedDate now = m_clock->now();
    double time = secondsSince1970(now);
    // Only the idle limit is checked here; the maximum length is left to getSessionId().
    if (current.activityTimestamp && time - *current.activityTimestamp > sessionActivityThreshold) {
        rotateSession(current.sessionId, now, SessionIDChangeReason::sessionTimeout);
        // A rotation stores `now` as the activity time itself.
        return;
    }
    std::lock_guard lock(m_sessionLock);
    m_sessionActivityTimestamp = time;
}

// Ends only the lifecycle subscriptions: the session, its times and the background flag stay as
// they are.
void RoreDedSessionManager::reset()
{
    m_didBecomeActiveToken.reset();
    m_didEnterBackgroundToken.reset();
}

bool RoreDedSessionManager::isAppInBackgroundSnapshot() const
{
    return snapshot().isAppInBackground;
}

std::optional<double> RoreDedSessionManager::sessionStartTimestampSnapshot() const
{
    return snapshot().startTimestamp;
}

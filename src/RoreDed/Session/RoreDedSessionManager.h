#pragma once

#include "RoreDed/Lifecycle/ApplicationLifecyclePublisher.h"
#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class RoreDedConfig;

// Owns the session id every event carries: creates a session when none exists, rotates it after 30 minutes
// without application activity or 24 hours in all, clears it when a timed-out session is read while the
// application is inactive, and tells subscribers of every change.
//
// Everything runs on the caller's thread under one lock, which is never held while an id is made or while
// subscribers run. Concurrent changes that start from the same session make one new session: a change applies
// only while the session it started from is still current. Where the client is off in a forked child, there is no
// session and nothing changes it. Create it with std::make_shared: the lifecycle subscriptions hold it weakly.
class RoreDedSessionManager : public std::enable_shared_from_this<RoreDedSessionManager> {
public:
    enum class SessionIDChangeReason {
        sessionIdEmpty,
        sessionStart,
        sessionEnd,
        sessionReset,
        sessionTimeout,
        sessionPastMaximumLength,
        customSessionId,
    };
    // The reason's text, such as "Session timed out", and back; nothing for any other text.
    static std::string_view rawValue(SessionIDChangeReason reason);
    static std::optional<SessionIDChangeReason> reasonFromRawValue(std::string_view text);

    static constexpr double sessionActivityThreshold = 1800.0;
    static constexpr double sessionMaxLengthThreshold = 86400.0;

    explicit RoreDedSessionManager(std::shared_ptr<roreded::Clock> clock = roreded::Clock::system(),
                                   ApplicationLifecyclePublisher& lifecycle = ApplicationLifecyclePublisher::shared());

    // The session manager of the process-wide client.
    static const std::shared_ptr<RoreDedSessionManager>& shared();

    // Marks the application active and follows its lifecycle from now on. It starts no session.
    void setup(const RoreDedConfig& config);
    // The session id for an event at that time: read-only readers only look; others may create, rotate or clear.
    std::optional<std::string> getSessionId(RoreDedDate at, bool readOnly = false);
    std::optional<std::string> getSessionId(bool readOnly = false) { return getSessionId(m_clock->now(), readOnly); }
    // Makes the text the session id as it is, even an empty one.
    void setSessionId(std::string sessionId);
    void startSession(const std::function<void()>& completion = {});
    void endSession(const std::function<void()>& completion = {});
    void resetSession();
    // Records application activity: a session idle for too long rotates, else its activity time moves to now.
    void touchSession();
    // Stops following the lifecycle until the next set-up.
    void reset();

    bool isAppInBackgroundSnapshot() const;
    std::optional<double> sessionStartTimestampSnapshot() const;

    RoreDedMulticastCallback<RoreDedNoPayload> onSessionIdChanged;

private:
    struct Snapshot {
        std::optional<std::string> sessionId;
        std::optional<double> startTimestamp;
        std::optional<double> activityTimestamp;
        bool isAppInBackground = true;
    };

    Snapshot snapshot() const;
    // Sets the id with both timestamps (or clears all three) when `expected` is still the current id; then tells
    // subscribers. Returns the id that is current afterwards.
    std::optional<std::string> setSessionIdInternal(std::optional<std::string> sessionId, std::optional<RoreDedDate> at,
                                                    SessionIDChangeReason reason,
                                                    std::optional<std::optional<std::string>> expected = std::nullopt);
    std::optional<std::string> rotateSession(const std::optional<std::string>& current, RoreDedDate at,
                                             SessionIDChangeReason reason);
    void setAppInBackground(bool inBackground);

    static std::string newSessionId();
    static double secondsSince1970(RoreDedDate date);
    static bool sessionsManagedByHost();

    const std::shared_ptr<roreded::Clock> m_clock;
    ApplicationLifecyclePublisher& m_lifecycle;
    mutable roreded::GatedMutex m_sessionLock;
    std::optional<std::string> m_sessionId;
    std::optional<double> m_sessionStartTimestamp;
    std::optional<double> m_sessionActivityTimestamp;
    bool m_isAppInBackground = true;
    std::shared_ptr<RegistrationToken> m_didBecomeActiveToken;
    std::shared_ptr<RegistrationToken> m_didEnterBackgroundToken;
};

/*
 * Holds the state that gates an upload queue and turns each upload's answer into changes to that
 * state. pauseReason is read before a batch starts and handleResult runs once its answer is known;
 * the pause end and batch limits it sets are what the next pauseReason and limits calls return.
 * Network pauses and failure pauses are kept apart: a reachable network does not cut a backoff
 * short, and an accepted upload does not lift a network pause. admitRecord shares nothing with
 * either but the clock.
 */
#include "RoreDed/Queue/RoreDedQueueControl.h"

#include "RoreDed/Runtime/RoreDedLog.h"
#include "RoreDed/Utils/RoreDedText.h"

#include <algorithm>
#include <ctime>

namespace {

// "2025-01-31 09:30:00 +0000".
std::string standardDateText(RoreDedDate date)
{
    // Floored to whole seconds first, because to_time_t may round or truncate: 09:30:00.9 prints
    // as 09:30:00.
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

} // namespace

// Both limits are raised to at least 1: a cap of 0 would give batches without records, and a
// flushAt of 0 would make an empty queue count as full enough to flush. The rate cap is left as
// given, since a value below 1 switches it off.
RoreDedQueueControl::RoreDedQueueControl(Limits initial, int64_t rateCapMax, double rateCapWindowSeconds,
                                         std::shared_ptr<roreded::Clock> clock)
    : m_clock(std::move(clock))
    , m_limits{std::max<int64_t>(1, initial.cap), std::max<int64_t>(1, initial.flushAt)}
    , m_rateCapMax(rateCapMax)
    , m_rateCapWindowSeconds(rateCapWindowSeconds)
{
}

std::optional<std::string> RoreDedQueueControl::pauseReason() const
{
    std::lock_guard lock(m_stateLock);
    if (m_paused)
        return "paused due to the reachability check";
    RoreDedMonotonicTime now = m_clock->monotonicNow();
    // The end of the pause is a monotonic time, so what remains of it is added to the wall clock
    // to get a date that can be shown. A pause that has run out is not cleared here; it just no
    // longer compares as later than now.
    if (m_pausedUntil && *m_pausedUntil > now)
        return "paused until `" + standardDateText(m_clock->now() + (*m_pausedUntil - now)) + "`";
    return std::nullopt;
}

bool RoreDedQueueControl::updatePauseState(ReachabilityConnection connection, RoreDedConfig::RoreDedDataMode dataMode)
{
    std::lock_guard lock(m_stateLock);
    if (connection == ReachabilityConnection::unavailable) {
        roreDedLog("Queue is paused because network is unreachable");
        m_paused = true;
        return false;
    }
    if (connection == ReachabilityConnection::cellular && dataMode == RoreDedConfig::RoreDedDataMode::wifi) {
        roreDedLog("Queue is paused because its not in WiFi mode");
        m_paused = true;
        return false;
    }
    m_paused = false;
    return true;
}

void RoreDedQueueControl::pauseForUnreachableNetwork()
{
    std::lock_guard lock(m_stateLock);
    roreDedLog("Queue is paused because network is unreachable");
    m_paused = true;
}

void RoreDedQueueControl::unpause()
{
    std::lock_guard lock(m_stateLock);
    m_paused = false;
}

RoreDedQueueControl::BatchOutcome RoreDedQueueControl::handleResult(const RoreDedUploadInfo& info, bool retriable,
                                                                    size_t recordCount)
{
    if (retriable) {
        double pause = 0;
        int64_t failures = 0;
        {
            std::lock_guard lock(m_stateLock);
            m_retryCount = std::min(m_retryCount + 1, maximumRetryCount);
            failures = m_retryCount;
            // The pause grows by a second per consecutive failure, and a longer Retry-After wins:
            // the third failure pauses 3 seconds, or 10 if the server asked for 10. The limit of
            // 30 applies to the count, not to Retry-After.
            pause = std::max(static_cast<double>(failures), info.retryAfter.value_or(0.0));
            m_pausedUntil = m_clock->monotonicNow()
                + std::chrono::duration_cast<RoreDedDuration>(std::chrono::duration<double>(pause));
        }
        roreDedLog("Pausing queue consumption for " + shortestDecimalText(pause) + " seconds due to "
                   + std::to_string(failures) + " API failure(s).");
        return BatchOutcome::keep;
    }
    if (info.statusCode == 413) {
        std::unique_lock lock(m_batchLimitsLock);
        // The batch's own size decides: one taken before an earlier 413 cut the cap to a single record still has
        // records to split, and only a single record is dropped.
        if (recordCount >= 2) {
            // Halving starts from the smaller of batch and cap, as a batch may hold fewer records
            // than the cap allows. With a cap of 50, flushAt 20 and a batch of 8, the cap becomes
            // 4 and flushAt min(4, 10) = 4; halving 50 to 25 would send the same 8 again.
            int64_t halved = std::min<int64_t>(static_cast<int64_t>(recordCount), m_limits.cap);
            m_limits.cap = halved < 2 ? 1 : halved / 2;
            m_limits.flushAt = std::max<int64_t>(1, std::min(m_limits.cap, m_limits.flushAt / 2));
            int64_t cap = m_limits.cap;
            lock.unlock();
            roreDedLog("Queue: HTTP 413, halved batch cap to " + std::to_string(cap));
            return BatchOutcome::keep;
        }
        lock.unlock();
        roreDedLog("Queue: dropping singleton batch after HTTP 413");
    }
    // Reached by every answer that is neither retriable nor a 413 to be split, so a final error
    // status also removes its batch and starts the backoff over.
    std::lock_guard lock(m_stateLock);
    m_retryCount = 0;
    m_pausedUntil.reset();
    return BatchOutcome::remove;
}

RoreDedQueueControl::Limits RoreDedQueueControl::limits() const
{
    std::lock_guard lock(m_batchLimitsLock);
    return m_limits;
}

int64_t RoreDedQueueControl::retryCount() const
{
    std::lock_guard lock(m_stateLock);
    return m_retryCount;
}

bool RoreDedQueueControl::admitRecord()
{
    if (m_rateCapMax < 1)
        return true;
    std::lock_guard lock(m_rateCapLock);
    RoreDedDate now = m_clock->now();
    auto window = std::chrono::duration_cast<RoreDedDuration>(std::chrono::duration<double>(m_rateCapWindowSeconds));
    // A window opens with the first record after the previous one ended, not at fixed times. A
    // wall clock set back also opens a new one; otherwise a used-up count would block records
    // until the clock caught up.
    if (!m_rateCapWindowStart || now < *m_rateCapWindowStart || now - *m_rateCapWindowStart >= window) {
        m_rateCapWindowStart = now;
        m_rateCapCount = 0;
        m_rateCapDropWarned = false;
    }
    if (m_rateCapCount < m_rateCapMax) {
        ++m_rateCapCount;
        return true;
    }
    if (!m_rateCapDropWarned) {
        m_rateCapDropWarned = true;
        roreDedLog("Queue rate cap exceeded (" + std::to_string(m_rateCapMax) + " per "
                   + shortestDecimalText(m_rateCapWindowSeconds) + "s), dropping records this window");
    }
    return false;
}

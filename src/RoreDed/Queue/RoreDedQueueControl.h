#pragma once

#include "RoreDed/Network/ReachabilityFlags.h"
#include "RoreDed/Network/RoreDedUploadInfo.h"
#include "RoreDed/RoreDedConfig.h"
#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The decisions of an upload queue that do not depend on its record type: whether it may send now (network
// pause, pause after failures), what an upload's answer means for the batch and for later batches (retry
// with backoff, Retry-After, the halving of batches after HTTP 413), and the cap on records per time window.
// Each concern has its own lock, never held while another is taken.
class RoreDedQueueControl {
public:
    struct Limits {
        int64_t cap;     // the most records per upload
        int64_t flushAt; // the depth at which an add flushes
    };
    // What to do with the batch an answer was for.
    enum class BatchOutcome { keep, remove };

    // The longest pause after consecutive failures, in seconds; also where the failure count stops.
    static constexpr int64_t maximumRetryCount = 30;

    RoreDedQueueControl(Limits initial, int64_t rateCapMax, double rateCapWindowSeconds,
                        std::shared_ptr<roreded::Clock> clock);

    // "paused due to the reachability check", "paused until `<date>`", or nothing when sending is allowed.
    std::optional<std::string> pauseReason() const;
    // Follows the network: pauses unless the connection is usable under the data mode. True when usable.
    bool updatePauseState(ReachabilityConnection connection, RoreDedConfig::RoreDedDataMode dataMode);
    void pauseForUnreachableNetwork();
    void unpause();

    // Judges an upload's answer for a batch of `recordCount` records.
    BatchOutcome handleResult(const RoreDedUploadInfo& info, bool retriable, size_t recordCount);

    Limits limits() const;
    int64_t retryCount() const;

    // Counts one record against the cap; false when the window's cap is reached (warned once per window).
    bool admitRecord();

private:
    const std::shared_ptr<roreded::Clock> m_clock;

    mutable roreded::GatedMutex m_stateLock;
    bool m_paused = false;
    // On the monotonic clock, so that setting the wall clock neither stretches nor shortens a pause.
    std::optional<RoreDedMonotonicTime> m_pausedUntil;
    int64_t m_retryCount = 0;

    mutable roreded::GatedMutex m_batchLimitsLock;
    Limits m_limits;

    const int64_t m_rateCapMax;
    const double m_rateCapWindowSeconds;
    roreded::GatedMutex m_rateCapLock;
    std::optional<RoreDedDate> m_rateCapWindowStart;
    int64_t m_rateCapCount = 0;
    bool m_rateCapDropWarned = false;
};

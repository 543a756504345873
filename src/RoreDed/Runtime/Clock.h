#pragma once

#include <atomic>
#include <chrono>
#include <memory>

// A point on the wall clock. The client's dates (event times, identifiers, log times) are all of this kind.
using RoreDedDate = std::chrono::system_clock::time_point;
using RoreDedDuration = std::chrono::nanoseconds;
// A point on a clock that only moves forward, at the pace of real time, whatever is done to the wall clock: what
// waits and pauses are measured on.
using RoreDedMonotonicTime = std::chrono::steady_clock::time_point;

namespace roreded {

// Where the client reads the current time. Components take one so tests can fix and move time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual RoreDedDate now() const = 0;
    virtual RoreDedMonotonicTime monotonicNow() const = 0;

    // The real wall clock, shared by everything that was given no other.
    static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
public:
    RoreDedDate now() const override { return std::chrono::system_clock::now(); }
    RoreDedMonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

// A clock that only moves when told to; safe to read and move from any thread. Moving it forward is time passing
// (both clocks move); moving the wall clock back, or `jump`, is the wall clock being set (the monotonic one stays).
class ManualClock final : public Clock {
public:
    explicit ManualClock(RoreDedDate start = RoreDedDate{}) : m_nanoseconds(toNanoseconds(start)) {}

    RoreDedDate now() const override { return RoreDedDate(RoreDedDuration(m_nanoseconds.load())); }
    RoreDedMonotonicTime monotonicNow() const override
    {
        return RoreDedMonotonicTime(RoreDedDuration(m_monotonicNanoseconds.load()));
    }
    void set(RoreDedDate date) { passed(toNanoseconds(date) - m_nanoseconds.exchange(toNanoseconds(date))); }
    void advance(RoreDedDuration duration)
    {
        m_nanoseconds.fetch_add(duration.count());
        passed(duration.count());
    }
    // The wall clock is set by this much (either way) while no time passes.
    void jump(RoreDedDuration duration) { m_nanoseconds.fetch_add(duration.count()); }

private:
    static int64_t toNanoseconds(RoreDedDate date)
    {
        return std::chrono::duration_cast<RoreDedDuration>(date.time_since_epoch()).count();
    }
    void passed(int64_t nanoseconds)
    {
        if (nanoseconds > 0)
            m_monotonicNanoseconds.fetch_add(nanoseconds);
    }

    std::atomic<int64_t> m_nanoseconds;
    std::atomic<int64_t> m_monotonicNanoseconds{0};
};

} // namespace roreded

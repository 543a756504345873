#pragma once

#include <atomic>
#include <chrono>
#include <memory>

// A point on the wall clock. The client's dates (event times, identifiers, log times) are all of this kind.
using RoreDedDate = std::chrono::system_clock::time_point;
using RoreDedDuration = std::chrono::nanoseconds;

// Where the client reads the current time. Components take one so tests can fix and move time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual RoreDedDate now() const = 0;

    // The real wall clock, shared by everything that was given no other.
    static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
public:
    RoreDedDate now() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(RoreDedDate start = RoreDedDate{}) : m_nanoseconds(toNanoseconds(start)) {}

    RoreDedDate now() const override { return RoreDedDate(RoreDedDuration(m_nanoseconds.load())); }
    void set(RoreDedDate date) { m_nanoseconds.store(toNanoseconds(date)); }
    void advance(RoreDedDuration duration) { m_nanoseconds.fetch_add(duration.count()); }

private:
    static int64_t toNanoseconds(RoreDedDate date)
    {
        return std::chrono::duration_cast<RoreDedDuration>(date.time_since_epoch()).count();
    }

    std::atomic<int64_t> m_nanoseconds;
};

#pragma once

#include "RoreDed/Runtime/ScheduledMainLoop.h"

#include <thread>

// A main loop for tests, and the loop of a client that is off in a forked child: nothing runs until it is pumped,
// and time is a manual clock the loop moves. Its main thread is the thread that made it.
class ManualMainLoop final : public ScheduledMainLoop {
public:
    explicit ManualMainLoop(std::shared_ptr<roreded::ManualClock> clock);

    bool isMainThread() const override;

    // Runs everything due now, including what those tasks post for now. Returns how many entries ran.
    int runUntilIdle();
    // Moves the clock forward in steps to each due time up to `duration` from now, running what falls due.
    int advance(RoreDedDuration duration);

    const std::shared_ptr<roreded::ManualClock>& clock() const { return m_clock; }

protected:
    RoreDedDuration currentTime() const override;

private:
    std::shared_ptr<roreded::ManualClock> m_clock;
    std::thread::id m_mainThread;
};

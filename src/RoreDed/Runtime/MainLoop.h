#pragma once

#include "RoreDed/Runtime/Clock.h"
#include "RoreDed/Runtime/GuardedTask.h"

#include <atomic>
#include <memory>

namespace roreded {

// A repeating timer on a main loop. It keeps firing until it is invalidated, which may happen on any thread;
// a fire that has already started still finishes.
class MainLoopTimer {
public:
    MainLoopTimer(RoreDedDuration interval, RuntimeTask task);

    void invalidate() { m_valid.store(false); }
    bool isValid() const { return m_valid.load(); }
    RoreDedDuration interval() const { return m_interval; }

    // Runs the task unless the timer was invalidated.
    void fire() const;

private:
    const RoreDedDuration m_interval;
    const RuntimeTask m_task;
    std::atomic<bool> m_valid{true};
};

// The client's main thread: where its timers run and where its announcements are delivered. The application
// provides one over its own event loop; a program without one gets a loop on a thread of its own.
class MainLoop {
public:
    virtual ~MainLoop() = default;

    // Runs the task on the loop, after everything posted before it.
    virtual void post(RuntimeTask task) = 0;
    // Runs the task on the loop once the delay has passed.
    virtual void postAfter(RoreDedDuration delay, RuntimeTask task) = 0;
    // Fires the task every interval, first one interval from now, until the returned timer is invalidated.
    // A loop that fell behind fires once and resumes at the next multiple of the interval.
    virtual std::shared_ptr<MainLoopTimer> scheduleRepeatingTimer(RoreDedDuration interval, RuntimeTask task) = 0;
    virtual bool isMainThread() const = 0;

    // The loop the client uses unless it is given another; set it before the client starts. Where the client is
    // off in a forked child, a loop that runs nothing, and setting it does nothing.
    static std::shared_ptr<MainLoop> shared();
    static void setShared(std::shared_ptr<MainLoop> loop);
};

} // namespace roreded

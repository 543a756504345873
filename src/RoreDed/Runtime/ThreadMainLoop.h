#pragma once

#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/MainLoop.h"

// A main loop on a thread of its own, for programs that have no event loop of their own to lend the client.
// Its delays and timers follow the monotonic clock. Destroying it stops the thread after the task that is
// running; what has not run by then is dropped. A child forked without exec gets a thread of its own for the loop.
class ThreadMainLoop final : public roreded::MainLoop {
public:
    ThreadMainLoop();
    ~ThreadMainLoop() override;
    ThreadMainLoop(const ThreadMainLoop&) = delete;
    ThreadMainLoop& operator=(const ThreadMainLoop&) = delete;

    void post(roreded::RuntimeTask task) override;
    void postAfter(RoreDedDuration delay, roreded::RuntimeTask task) override;
    std::shared_ptr<roreded::MainLoopTimer> scheduleRepeatingTimer(RoreDedDuration interval,
                                                                   roreded::RuntimeTask task) override;
    bool isMainThread() const override;

private:
    class Core;
    void restartInChild(bool clientWorks);

    std::shared_ptr<Core> m_core;
    ForkHook m_forkHook;
};

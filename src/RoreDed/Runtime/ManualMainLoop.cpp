/*
 * Pumps the inherited schedule by hand: advance() walks the manual clock from one due time to the
 * next and runs what is due at each stop, while runUntilIdle() runs entries without moving the
 * clock.
 */
#include "RoreDed/Runtime/ManualMainLoop.h"

ManualMainLoop::ManualMainLoop(std::shared_ptr<roreded::ManualClock> clock)
    : m_clock(std::move(clock))
    , m_mainThread(std::this_thread::get_id())
{
}

bool ManualMainLoop::isMainThread() const
{
    return std::this_thread::get_id() == m_mainThread;
}

RoreDedDuration ManualMainLoop::currentTime() const
{
    return m_clock->now().time_since_epoch();
}

int ManualMainLoop::runUntilIdle()
{
    return runDueEntries();
}

int ManualMainLoop::advance(RoreDedDuration duration)
{
    // With a 10 s timer just scheduled and a duration of 25 s, the clock stops at 10, 20 and then
    // 25.
    const RoreDedDuration target = currentTime() + duration;
    int ran = runDueEntries();
    for (;;) {
        std::optional<RoreDedDuration> next = nextDueTime();
        if (!next || *next > target)
            break;
        // For an entry already due, setting the clock to its time could turn it back.
        if (*next > currentTime())
            m_clock->set(RoreDedDate(*next));
        ran += runDueEntries();
    }
    m_clock->set(RoreDedDate(target));
    return ran + runDueEntries();
}

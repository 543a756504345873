#include "RoreDed/Runtime/ScheduledMainLoop.h"

#include "RoreDed/Runtime/ForkGate.h"

#include <algorithm>

namespace {

// A zero or negative interval would make a timer spin; such timers fire at most once a millisecond.
constexpr RoreDedDuration minimumTimerInterval = std::chrono::milliseconds(1);

// The time `delay` after `time`, held at the end of the time line: a delay meant as "never" must not wrap
// around into the past.
RoreDedDuration laterBy(RoreDedDuration time, RoreDedDuration delay)
{
    if (delay > RoreDedDuration::max() - time)
        return RoreDedDuration::max();
    return time + delay;
}

} // namespace

roreded::MainLoopTimer::MainLoopTimer(RoreDedDuration interval, roreded::RuntimeTask task)
    : m_interval(std::max(interval, minimumTimerInterval))
    , m_task(std::move(task))
{
}

void roreded::MainLoopTimer::fire() const
{
    if (isValid())
        roreded::runGuarded(m_task, "main loop timer");
}

void ScheduledMainLoop::post(roreded::RuntimeTask task)
{
    add(currentTime(), std::move(task), nullptr);
}

void ScheduledMainLoop::postAfter(RoreDedDuration delay, roreded::RuntimeTask task)
{
    add(laterBy(currentTime(), std::max(delay, RoreDedDuration::zero())), std::move(task), nullptr);
}

std::shared_ptr<roreded::MainLoopTimer> ScheduledMainLoop::scheduleRepeatingTimer(RoreDedDuration interval,
                                                                                  roreded::RuntimeTask task)
{
    auto timer = std::make_shared<roreded::MainLoopTimer>(interval, std::move(task));
    add(laterBy(currentTime(), timer->interval()), {}, timer);
    return timer;
}

void ScheduledMainLoop::add(RoreDedDuration due, roreded::RuntimeTask task,
                            std::shared_ptr<roreded::MainLoopTimer> timer)
{
    // The entries change only inside a hold of the fork gate, so that a fork finds them whole.
    ForkGate::Hold hold;
    if (!hold)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_entries.insert(Entry{due, m_nextSequence++, std::move(task), std::move(timer)});
    }
    wake();
}

int ScheduledMainLoop::runDueEntries()
{
    int ran = 0;
    for (;;) {
        ForkGate::Hold hold = m_lender.hold();
        if (!hold)
            return ran;
        Entry entry;
        {
            std::lock_guard lock(m_mutex);
            if (m_entries.empty() || m_entries.begin()->due > currentTime())
                return ran;
            entry = std::move(m_entries.extract(m_entries.begin()).value());
        }
        ++ran;
        if (!entry.timer) {
            roreded::runGuarded(entry.task, "main loop");
            continue;
        }
        entry.timer->fire();
        if (!entry.timer->isValid())
            continue;
        // Resume at the first multiple of the interval after now, skipping fires that were missed.
        RoreDedDuration interval = entry.timer->interval();
        RoreDedDuration now = currentTime();
        RoreDedDuration next = laterBy(entry.due, interval);
        if (next <= now)
            next = laterBy(next, ((now - next) / interval + 1) * interval);
        add(next, {}, std::move(entry.timer));
    }
}

std::optional<RoreDedDuration> ScheduledMainLoop::nextDueTime() const
{
    std::lock_guard lock(m_mutex);
    if (m_entries.empty())
        return std::nullopt;
    return m_entries.begin()->due;
}

void ScheduledMainLoop::takeEntries(ScheduledMainLoop& from)
{
    m_entries = std::move(from.m_entries);
    m_nextSequence = from.m_nextSequence;
}

void ScheduledMainLoop::discardAll()
{
    std::set<Entry> discarded;
    {
        std::lock_guard lock(m_mutex);
        discarded.swap(m_entries);
    }
    // Tasks are destroyed outside the lock: their captures may post again.
}

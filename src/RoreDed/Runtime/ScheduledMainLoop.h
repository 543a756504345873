#pragma once

#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/MainLoop.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

// The bookkeeping that the manual and the threaded loops share: tasks and timers ordered by due time, then by
// the order in which they were added. Subclasses say what time it is and how to wake the loop.
class ScheduledMainLoop : public roreded::MainLoop {
public:
    void post(roreded::RuntimeTask task) override;
    void postAfter(RoreDedDuration delay, roreded::RuntimeTask task) override;
    std::shared_ptr<roreded::MainLoopTimer> scheduleRepeatingTimer(RoreDedDuration interval,
                                                                   roreded::RuntimeTask task) override;

protected:
    // The loop's own time line; only differences between its values matter.
    virtual RoreDedDuration currentTime() const = 0;
    // Called without the lock after something was scheduled.
    virtual void wake() {}

    // Runs, one at a time, every entry due by the current time, including those that running entries schedule
    // for now. Returns how many ran.
    int runDueEntries();
    std::optional<RoreDedDuration> nextDueTime() const;
    void discardAll();
    // Takes over what another loop has scheduled, in a child forked without exec: no other thread runs there.
    void takeEntries(ScheduledMainLoop& from);
    // The owner is about to wait for the thread that runs the entries, maybe holding the fork gate.
    void lendPasses() { m_lender.lend(); }

    mutable std::mutex m_mutex;

private:
    struct Entry {
        RoreDedDuration due;
        uint64_t sequence;
        roreded::RuntimeTask task;
        std::shared_ptr<roreded::MainLoopTimer> timer;

        bool operator<(const Entry& other) const
        {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    void add(RoreDedDuration due, roreded::RuntimeTask task, std::shared_ptr<roreded::MainLoopTimer> timer);

    std::set<Entry> m_entries;
    uint64_t m_nextSequence = 0;
    ForkGate::Lender m_lender;
};

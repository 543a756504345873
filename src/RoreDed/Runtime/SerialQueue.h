#pragma once

#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GuardedTask.h"

#include <memory>
#include <string>

// One worker thread, started with the first task, that runs its tasks one at a time, in the order they were added.
// Destroying the queue lets the tasks already added finish first. In a child forked without exec the queue has a
// worker of its own, with the tasks that were waiting at the fork.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Adds the task and returns at once.
    void async(roreded::RuntimeTask task);
    // Runs the task on the queue and returns when it has finished. Called from a task of this queue it runs the
    // task at once, in place, since waiting for itself would never end.
    void sync(const roreded::RuntimeTask& task);
    // Whether the calling thread is this queue's worker.
    bool isCurrent() const;

    const std::string& label() const;

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);
    void startWorker();
    void add(roreded::RuntimeTask task, bool lent);
    void restartInChild(bool clientWorks);

    std::shared_ptr<State> m_state;
    ForkHook m_forkHook;
};

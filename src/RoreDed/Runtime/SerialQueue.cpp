#include "RoreDed/Runtime/SerialQueue.h"

#include "RoreDed/Runtime/ForkGate.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

struct SerialQueue::State {
    struct QueuedTask {
        roreded::RuntimeTask task;
        // Added by a thread holding the fork gate that waits for it: it runs even while a fork waits (see ForkGate).
        bool lent = false;
    };

    std::string label;
    ForkGate::Lender lender;
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<QueuedTask> tasks;
    bool stopping = false;
    std::once_flag started;
    std::atomic<std::thread::id> workerId;
    std::thread worker;
};

SerialQueue::SerialQueue(std::string label)
    : m_state([&] {
        auto state = std::make_shared<State>();
        state->label = std::move(label);
        return state;
    }())
    , m_forkHook([this](bool clientWorks) { restartInChild(clientWorks); })
{
}

SerialQueue::~SerialQueue()
{
    ForkGate::catchUpAfterFork();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    // This thread may hold the fork gate, which a fork waits for: the tasks left run even while a fork waits.
    m_state->lender.lend();
    m_state->condition.notify_all();
    if (isCurrent()) {
        // The last owner went away inside one of our own tasks: the worker keeps the shared state alive and
        // finishes the remaining tasks on its own.
        m_state->worker.detach();
    } else if (m_state->worker.joinable()) {
        m_state->worker.join();
    }
}

void SerialQueue::startWorker()
{
    std::call_once(m_state->started, [this] {
        std::lock_guard lock(m_state->mutex);
        m_state->worker = std::thread(&SerialQueue::work, m_state);
        m_state->workerId = m_state->worker.get_id();
    });
}

void SerialQueue::restartInChild(bool clientWorks)
{
    // The worker exists only in the parent, and its lock may have been held there: the queue goes on with state
    // of its own, and a worker of this process once it has a task (a child that never uses the client starts no
    // thread). The tasks are whole when the client is at rest at the fork. A task that a caller waits for (sync)
    // stays the parent's: the caller, and the stack the task refers to, are not in this process.
    auto state = std::make_shared<State>();
    state->label = m_state->label;
    state->stopping = m_state->stopping;
    if (clientWorks)
        for (State::QueuedTask& queued : m_state->tasks)
            if (!queued.lent)
                state->tasks.push_back(std::move(queued));
    keepForever(std::exchange(m_state, std::move(state)));
    if (!m_state->tasks.empty())
        startWorker();
}

void SerialQueue::work(const std::shared_ptr<State>& state)
{
    state->lender.workHere();
    {
        // Wait until startWorker has recorded the worker's id.
        std::lock_guard lock(state->mutex);
    }
    for (;;) {
        bool lent = false;
        {
            std::unique_lock lock(state->mutex);
            state->condition.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty())
                return;
            lent = state->tasks.front().lent;
        }
        // The list changes only while holding the fork gate, so that a fork finds it whole; only this thread takes
        // from it. A task holds the gate only where it takes the client's locks, unless a thread that may hold it
        // waits for the task.
        std::optional<ForkGate::Hold> hold(lent ? ForkGate::Hold::lent() : ForkGate::Hold());
        roreded::RuntimeTask task;
        {
            std::lock_guard lock(state->mutex);
            task = std::move(state->tasks.front().task);
            state->tasks.pop_front();
        }
        if (!*hold)
            continue;
        if (!lent)
            hold.reset();
        roreded::runGuarded(task, state->label);
    }
}

void SerialQueue::add(roreded::RuntimeTask task, bool lent)
{
    ForkGate::Hold hold;
    if (!hold)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->tasks.push_back({std::move(task), lent});
    }
    startWorker();
    m_state->condition.notify_one();
}

void SerialQueue::async(roreded::RuntimeTask task)
{
    add(std::move(task), false);
}

void SerialQueue::sync(const roreded::RuntimeTask& task)
{
    if (isCurrent()) {
        roreded::runGuarded(task, m_state->label);
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
    ForkGate::Pass pass;
    if (!pass)
        return;
    // This thread may hold the fork gate while it waits for the task, so the task must not wait for a fork to
    // begin.
    add(
        [&] {
            roreded::runGuarded(task, m_state->label);
            std::lock_guard lock(doneMutex);
            done = true;
            doneCondition.notify_one();
        },
        true);
    std::unique_lock lock(doneMutex);
    doneCondition.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == m_state->workerId;
}

const std::string& SerialQueue::label() const
{
    return m_state->label;
}

#include "RoreDed/Runtime/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct SerialQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<roreded::RuntimeTask> tasks;
    bool stopping = false;
    std::thread::id workerId;
    std::thread worker;
};

SerialQueue::SerialQueue(std::string label)
    : m_state(std::make_shared<State>())
{
    m_state->label = std::move(label);
    std::lock_guard lock(m_state->mutex);
    m_state->worker = std::thread(&SerialQueue::work, m_state);
    m_state->workerId = m_state->worker.get_id();
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->condition.notify_all();
    if (isCurrent()) {
        // The last owner went away inside one of our own tasks: the worker keeps the shared state alive and
        // finishes the remaining tasks on its own.
        m_state->worker.detach();
    } else {
        m_state->worker.join();
    }
}

void SerialQueue::work(const std::shared_ptr<State>& state)
{
    {
        // Wait until the constructor has recorded the worker's id.
        std::lock_guard lock(state->mutex);
    }
    for (;;) {
        roreded::RuntimeTask task;
        {
            std::unique_lock lock(state->mutex);
            state->condition.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty())
                return;
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        roreded::runGuarded(task, state->label);
    }
}

void SerialQueue::async(roreded::RuntimeTask task)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->tasks.push_back(std::move(task));
    }
    m_state->condition.notify_one();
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
    async([&] {
        roreded::runGuarded(task, m_state->label);
        std::lock_guard lock(doneMutex);
        done = true;
        doneCondition.notify_one();
    });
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

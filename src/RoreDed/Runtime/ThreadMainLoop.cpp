#include "RoreDed/Runtime/ThreadMainLoop.h"

#include "RoreDed/Runtime/ScheduledMainLoop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The loop itself. The thread shares ownership of it, so a task that destroys the ThreadMainLoop cannot pull
// the loop out from under the thread that runs it.
class ThreadMainLoop::Core final : public ScheduledMainLoop, public std::enable_shared_from_this<Core> {
public:
    using ScheduledMainLoop::nextDueTime;
    using ScheduledMainLoop::takeEntries;

    void start()
    {
        std::call_once(m_started, [this] {
            std::lock_guard lock(m_mutex);
            m_thread = std::thread([self = shared_from_this()] { self->run(); });
            m_threadId = m_thread.get_id();
        });
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        // The owner may hold the fork gate, which a fork waits for: the entries due run even while a fork waits.
        lendPasses();
        m_condition.notify_all();
        if (isMainThread())
            m_thread.detach();
        else if (m_thread.joinable())
            m_thread.join();
    }

    bool isMainThread() const override { return std::this_thread::get_id() == m_threadId; }

protected:
    RoreDedDuration currentTime() const override { return std::chrono::steady_clock::now().time_since_epoch(); }

    void wake() override
    {
        start();
        {
            std::lock_guard lock(m_mutex);
            m_woken = true;
        }
        m_condition.notify_one();
    }

private:
    void run()
    {
        {
            // Wait until start() has recorded the thread's id.
            std::lock_guard lock(m_mutex);
        }
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    break;
                m_woken = false;
            }
            runDueEntries();
            std::optional<RoreDedDuration> next = nextDueTime();
            std::unique_lock lock(m_mutex);
            auto shouldWake = [this] { return m_stopping || m_woken; };
            if (next)
                m_condition.wait_until(lock, std::chrono::steady_clock::time_point(*next), shouldWake);
            else
                m_condition.wait(lock, shouldWake);
        }
        discardAll();
    }

    std::condition_variable m_condition;
    bool m_stopping = false;
    bool m_woken = false;
    std::once_flag m_started;
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId;
};

ThreadMainLoop::ThreadMainLoop()
    : m_core(std::make_shared<Core>())
    , m_forkHook([this](bool clientWorks) { restartInChild(clientWorks); })
{
    m_core->start();
}

void ThreadMainLoop::restartInChild(bool clientWorks)
{
    // The loop's thread exists only in the parent, and its lock may have been held there: the loop goes on with a
    // core of its own, with what was scheduled when the client was at rest at the fork, and with a thread of this
    // process once it has something to run (a child that never uses the client starts no thread).
    auto core = std::make_shared<Core>();
    if (clientWorks)
        core->takeEntries(*m_core);
    keepForever(std::exchange(m_core, std::move(core)));
    if (m_core->nextDueTime())
        m_core->start();
}

ThreadMainLoop::~ThreadMainLoop()
{
    ForkGate::catchUpAfterFork();
    m_core->stop();
}

void ThreadMainLoop::post(roreded::RuntimeTask task)
{
    m_core->post(std::move(task));
}

void ThreadMainLoop::postAfter(RoreDedDuration delay, roreded::RuntimeTask task)
{
    m_core->postAfter(delay, std::move(task));
}

std::shared_ptr<roreded::MainLoopTimer> ThreadMainLoop::scheduleRepeatingTimer(RoreDedDuration interval,
                                                                               roreded::RuntimeTask task)
{
    return m_core->scheduleRepeatingTimer(interval, std::move(task));
}

bool ThreadMainLoop::isMainThread() const
{
    return m_core->isMainThread();
}

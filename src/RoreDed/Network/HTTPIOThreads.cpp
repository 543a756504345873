#include "RoreDed/Network/HTTPIOThreads.h"

#include "RoreDed/Network/CurlCloseOnExec.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>

#include <unistd.h>

namespace {

// A thread inside a blocking call (a name lookup finishing, for one) is waited for this long at most: exit must
// not hang on the network.
constexpr std::chrono::seconds longestExitWait{2};

void joinAll(std::vector<std::thread>& threads)
{
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace

HTTPIOThreads& HTTPIOThreads::shared()
{
    // Never destroyed: the exit handler uses it after static objects may have gone, and a thread still inside a
    // blocking call then is left running.
    static HTTPIOThreads* const threads = new HTTPIOThreads;
    return *threads;
}

void HTTPIOThreads::stopAtExit()
{
    std::atexit([] { shared().quiesce(); });
}

void HTTPIOThreads::start(WakeableMulti* multi, std::function<void()> body)
{
    std::vector<std::thread> ended;
    {
        // The lists change only while holding the fork gate, so that a child finds them whole.
        ForkGate::Hold hold;
        std::lock_guard lock(m_lock);
        ended.swap(m_endedThreads);
        // The thread waits for this lock before it can end, so it is in the map by then.
        std::thread thread([this, body = std::move(body)] {
            body();
            ForkGate::Hold hold;
            // The TLS library's clean-up of this thread takes a lock of that library: done here, where no fork
            // can copy it held, it leaves nothing for the thread's exit to do outside the gate.
            OPENSSL_thread_stop();
            threadEnded();
        });
        m_threads.emplace(thread.get_id(), std::move(thread));
        m_multis.insert(multi);
        ++m_running;
        m_threadsOwner = getpid();
    }
    joinAll(ended);
}

void HTTPIOThreads::left(WakeableMulti* multi)
{
    std::lock_guard lock(m_lock);
    m_multis.erase(multi);
}

void HTTPIOThreads::threadEnded()
{
    std::lock_guard lock(m_lock);
    if (auto self = m_threads.find(std::this_thread::get_id()); self != m_threads.end()) {
        m_endedThreads.push_back(std::move(self->second));
        m_threads.erase(self);
    }
    --m_running;
    m_allEnded.notify_all();
}

void HTTPIOThreads::finishedWithCurl()
{
    std::lock_guard lock(m_lock);
    --m_running;
    m_allEnded.notify_all();
}

bool HTTPIOThreads::exiting() const
{
    return m_exiting;
}

void HTTPIOThreads::cleanUp(WakeableMulti* multi)
{
    {
        ForkGate::Hold hold;
        std::lock_guard lock(m_lock);
        if (m_exiting) {
            m_leftAtExit.push_back(multi);
            return;
        }
        // Counted as a running user of libcurl, so an exit beginning meanwhile waits for the clean-up.
        ++m_running;
    }
    delete multi;
    finishedWithCurl();
}

void HTTPIOThreads::forgetParentsThreads()
{
    // Their threads may have held the lock, or waited on the condition, at the fork.
    new (&m_lock) std::mutex;
    new (&m_allEnded) std::condition_variable;
    // Their multi handles stay as they are: cleaning one up here could end a TLS session the parent still uses.
    keepForever(std::exchange(m_threads, {}));
    keepForever(std::exchange(m_endedThreads, {}));
    m_multis.clear();
    m_leftAtExit.clear();
    m_running = 0;
}

void HTTPIOThreads::quiesce()
{
    m_exiting = true;
    // A child that has started no I/O thread: the threads, and who held the lock, were its parent's. One it starts
    // from now on drops its transfers at once.
    if (m_threadsOwner != getpid())
        return;
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(m_lock);
        for (WakeableMulti* multi : m_multis)
            multi->wake();
        m_allEnded.wait_for(lock, longestExitWait, [this] { return m_running == 0; });
        ended.swap(m_endedThreads);
    }
    joinAll(ended);
}

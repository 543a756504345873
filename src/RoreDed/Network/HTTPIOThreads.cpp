#include "RoreDed/Network/HTTPIOThreads.h"

#include <chrono>
#include <cstdlib>

namespace {

// A thread inside a blocking call (a name lookup finishing, for one) is waited for this long at most: exit must
// not hang on the network.
constexpr std::chrono::seconds longestExitWait{2};

} // namespace

HTTPIOThreads& HTTPIOThreads::shared()
{
    // Never destroyed: the exit handler uses it after static objects may have gone.
    static HTTPIOThreads* const threads = new HTTPIOThreads;
    return *threads;
}

void HTTPIOThreads::stopAtExit()
{
    std::atexit([] { shared().quiesce(); });
}

void HTTPIOThreads::entered(CURLM* multi)
{
    std::lock_guard lock(m_lock);
    m_multis.insert(multi);
    ++m_running;
}

void HTTPIOThreads::left(CURLM* multi)
{
    std::lock_guard lock(m_lock);
    m_multis.erase(multi);
}

void HTTPIOThreads::ended()
{
    std::lock_guard lock(m_lock);
    --m_running;
    m_allEnded.notify_all();
}

bool HTTPIOThreads::exiting() const
{
    std::lock_guard lock(m_lock);
    return m_exiting;
}

void HTTPIOThreads::quiesce()
{
    std::unique_lock lock(m_lock);
    m_exiting = true;
    for (CURLM* multi : m_multis)
        curl_multi_wakeup(multi);
    m_allEnded.wait_for(lock, longestExitWait, [this] { return m_running == 0; });
}

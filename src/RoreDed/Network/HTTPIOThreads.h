#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <set>

// The I/O threads of every HTTP session in the process. They outlive their sessions to finish what they started,
// so at exit one could still be inside libcurl while the exit handlers tear down the TLS library under it. The
// first session registers an exit handler that runs before those of the libraries libcurl starts: it tells every
// I/O thread to drop its transfers and stop, and waits until each has let go of libcurl.
class HTTPIOThreads {
public:
    static HTTPIOThreads& shared();

    // Called once libcurl is initialised, so that the handler runs before the ones it registered.
    void stopAtExit();

    // A thread over the multi handle is about to start; `ended()` when it has let go of everything of libcurl.
    void entered(CURLM* multi);
    // The thread has stopped using the multi handle, which may be cleaned up from now on.
    void left(CURLM* multi);
    void ended();
    bool exiting() const;

private:
    HTTPIOThreads() = default;
    void quiesce();

    mutable std::mutex m_lock;
    std::condition_variable m_allEnded;
    std::set<CURLM*> m_multis;
    int m_running = 0;
    bool m_exiting = false;
};

#pragma once

#include "RoreDed/Runtime/ForkGate.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class WakeableMulti;

// The I/O threads of every HTTP session in the process. They outlive their sessions to finish what they started,
// so at exit one could still be inside libcurl while the exit handlers tear down the TLS library under it. The
// first session registers an exit handler that runs before those of the libraries libcurl starts: it tells every
// I/O thread to drop its transfers and stop, waits until each has let go of libcurl, and joins them, so that what
// the TLS library does as one of its threads ends (its thread-local clean-up) is over too. From then on no libcurl
// work starts: a session whose last owner lets go of it later (a thread finishing an answer) leaves its multi
// handle to the process's end. A child forked without exec has none of its parent's I/O threads: it forgets them
// and waits at exit only for those it started itself.
class HTTPIOThreads {
public:
    static HTTPIOThreads& shared();

    // Called once libcurl is initialised, so that the handler runs before the ones it registered.
    void stopAtExit();

    // Starts an I/O thread over the multi handle that runs `body`, which calls `left` once it stops using the
    // handle. The thread is joined after body returns: at the next start, or by the exit handler.
    void start(WakeableMulti* multi, std::function<void()> body);
    // The thread has stopped using the multi handle, which may be cleaned up from now on.
    void left(WakeableMulti* multi);
    bool exiting() const;
    // Cleans up a multi handle whose thread has stopped, unless the process is exiting: the handle and the
    // connections it keeps are then left as they are, reachable from here.
    void cleanUp(WakeableMulti* multi);

private:
    HTTPIOThreads() = default;
    void quiesce();
    void forgetParentsThreads();
    // One user of libcurl fewer; at the end of an I/O thread, also hands the thread over to be joined.
    void finishedWithCurl();
    void threadEnded();

    // The process whose I/O threads these are: a child that has not used the client yet has its parent's.
    std::atomic<pid_t> m_threadsOwner{0};
    mutable std::mutex m_lock;
    std::condition_variable m_allEnded;
    std::set<WakeableMulti*> m_multis;
    std::map<std::thread::id, std::thread> m_threads;
    std::vector<std::thread> m_endedThreads;
    std::vector<WakeableMulti*> m_leftAtExit;
    // I/O threads not yet ended, and clean-ups under way.
    int m_running = 0;
    // Set without the lock: a child exiting before it used the client may find it held by a parent's thread.
    std::atomic<bool> m_exiting{false};
    ForkHook m_forkHook{[this](bool) { forgetParentsThreads(); }};
};

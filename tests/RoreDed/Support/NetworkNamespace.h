#pragma once

#include <cerrno>
#include <functional>
#include <sched.h>
#include <thread>

// Runs `body` on a thread of its own inside a fresh network namespace, where only a downed loopback exists;
// commands it starts (such as `ip route`) and threads it makes live there too. Returns false, without running
// the body, when this machine does not permit a new namespace.
inline bool runInNewNetworkNamespace(const std::function<void()>& body)
{
    bool permitted = false;
    std::thread thread([&] {
        // A namespace belongs to the calling thread only; the thread and its namespace end together.
        if (unshare(CLONE_NEWNET) != 0)
            return;
        permitted = true;
        body();
    });
    thread.join();
    return permitted;
}

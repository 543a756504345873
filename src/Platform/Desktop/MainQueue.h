#pragma once

#include <functional>

// The user-interface thread's queue of work. Views, the settings store and every change of a queue item live on
// that thread; background work reaches them only through one of these calls.
class MainQueue {
public:
    using Work = std::function<void()>;

    virtual ~MainQueue() = default;

    // Runs `work` on the main thread on a later turn of its loop; returns at once. Safe from any thread.
    virtual void post(Work work) = 0;

    // Runs `work` on the main thread and returns after it has finished. Called on the main thread itself it runs
    // `work` at once, so a caller can never wait on itself. False when the work did not run and never will: the
    // queue has closed because the application is quitting.
    virtual bool postAndWait(Work work) = 0;

    // True on the thread that runs the posted work.
    virtual bool isMainThread() const = 0;
};

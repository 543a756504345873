#pragma once

#include "Platform/Desktop/MainQueue.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <memory>
#include <mutex>

// The main queue over Qt's event loop: work is delivered as queued calls to an object that lives on the thread
// that created this queue (the GUI thread in the application).
class QtMainQueue final : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    // The application's queue, bound to the thread of the QCoreApplication; made on first use.
    static QtMainQueue& shared();

    void post(Work work) override;
    // Once the queue is closed, returns false at once without running `work`.
    bool postAndWait(Work work) override;
    bool isMainThread() const override;

    // Stops taking work, and releases every thread waiting in postAndWait without running its work. The event
    // loop is ending then and would never run it, so a background task blocked on it would keep the application
    // from exiting. The application's queue closes itself when the application is about to quit.
    void close();

private:
    struct Wait;

    QObject* m_receiver;
    std::mutex m_mutex;
    std::condition_variable m_waitEnded;
    bool m_closed = false;
};

#pragma once

#include "Platform/Desktop/MainQueue.h"

#include <QObject>
#include <QPointer>

// The main queue over Qt's event loop: work is delivered as queued calls to an object that lives on the thread
// that created this queue (the GUI thread in the application).
class QtMainQueue final : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    // The application's queue, bound to the thread of the QCoreApplication; made on first use.
    static QtMainQueue& shared();

    void post(Work work) override;
    void postAndWait(Work work) override;
    bool isMainThread() const override;

private:
    QObject* m_receiver;
};

#include "Platform/Desktop/QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>

QtMainQueue::QtMainQueue()
    : m_receiver(new QObject)
{
}

QtMainQueue::~QtMainQueue()
{
    // Deleting the receiver also drops every call still waiting for it.
    delete m_receiver;
}

QtMainQueue& QtMainQueue::shared()
{
    // Built on first use; when that use is off the main thread, the receiver is moved to the application's thread.
    static QtMainQueue* queue = [] {
        auto* made = new QtMainQueue;
        if (QCoreApplication* application = QCoreApplication::instance())
            made->m_receiver->moveToThread(application->thread());
        return made;
    }();
    return *queue;
}

void QtMainQueue::post(Work work)
{
    QMetaObject::invokeMethod(m_receiver, std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::postAndWait(Work work)
{
    if (isMainThread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(m_receiver, std::move(work), Qt::BlockingQueuedConnection);
}

bool QtMainQueue::isMainThread() const
{
    return QThread::currentThread() == m_receiver->thread();
}

#include "Platform/Desktop/QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>

// One postAndWait call: whether its work ran, and whether the caller gave up waiting (the queue closed), in which
// case the work must not run later on a caller that has gone.
struct QtMainQueue::Wait {
    bool finished = false;
    bool abandoned = false;
};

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
        if (QCoreApplication* application = QCoreApplication::instance()) {
            made->m_receiver->moveToThread(application->thread());
            QObject::connect(application, &QCoreApplication::aboutToQuit, made->m_receiver, [made] { made->close(); });
        }
        return made;
    }();
    return *queue;
}

void QtMainQueue::post(Work work)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
    }
    QMetaObject::invokeMethod(m_receiver, std::move(work), Qt::QueuedConnection);
}

bool QtMainQueue::postAndWait(Work work)
{
    if (isMainThread()) {
        work();
        return true;
    }
    auto wait = std::make_shared<Wait>();
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
    }
    QMetaObject::invokeMethod(
        m_receiver,
        [this, wait, work = std::move(work)] {
            {
                std::lock_guard lock(m_mutex);
                if (wait->abandoned)
                    return;
            }
            work();
            std::lock_guard lock(m_mutex);
            wait->finished = true;
            m_waitEnded.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(m_mutex);
    m_waitEnded.wait(lock, [&] { return wait->finished || m_closed; });
    wait->abandoned = !wait->finished;
    return wait->finished;
}

void QtMainQueue::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_waitEnded.notify_all();
}

bool QtMainQueue::isMainThread() const
{
    return QThread::currentThread() == m_receiver->thread();
}

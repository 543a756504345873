/*
 * Hands work to a parentless QObject living on the constructing thread, whose event loop then runs
 * it. Delays and repeating timers first go through post, because a QTimer has to be started on the
 * thread it fires on. The queued closures hold the receiver, never this loop object.
 */
#include "App/AnalyticsMainLoop.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

int milliseconds(RoreDedDuration duration)
{
    // Rounds up so that a timer is not asked to fire early: 1.2 ms becomes 2. Negative durations
    // become 0, and ones too long for QTimer's int are capped.
    auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(count)>(count, 0, std::numeric_limits<int>::max()));
}

} // namespace

AnalyticsMainLoop::AnalyticsMainLoop()
    : m_receiver(new QObject)
{
}

AnalyticsMainLoop::~AnalyticsMainLoop()
{
    if (m_receiver)
        m_receiver->deleteLater();
}

void AnalyticsMainLoop::post(roreded::RuntimeTask task)
{
    // Queued even when called on the main thread, so a task never runs inside the caller. Without
    // a receiver the task is dropped.
    if (QObject* receiver = m_receiver.data())
        QMetaObject::invokeMethod(receiver, [task = std::move(task)] { roreded::runGuarded(task, "the main loop"); },
                                  Qt::QueuedConnection);
}

void AnalyticsMainLoop::postAfter(RoreDedDuration delay, roreded::RuntimeTask task)
{
    QPointer<QObject> receiver = m_receiver;
    // The delay starts counting once this closure runs, not at the call.
    post([receiver, delay, task = std::move(task)] {
        if (receiver)
            QTimer::singleShot(milliseconds(delay), receiver.data(),
                               [task] { roreded::runGuarded(task, "the main loop"); });
    });
}

std::shared_ptr<roreded::MainLoopTimer> AnalyticsMainLoop::scheduleRepeatingTimer(RoreDedDuration interval,
                                                                                  roreded::RuntimeTask task)
{
    auto timer = std::make_shared<roreded::MainLoopTimer>(interval, std::move(task));
    QPointer<QObject> receiver = m_receiver;
    // Weak, so the QTimer does not keep the task alive: once the last owner lets go, the next tick
    // stops it.
    std::weak_ptr<roreded::MainLoopTimer> weakTimer = timer;
    post([receiver, weakTimer] {
        std::shared_ptr<roreded::MainLoopTimer> timer = weakTimer.lock();
        if (!receiver || !timer)
            return;
        auto* repeating = new QTimer(receiver.data());
        repeating->setInterval(milliseconds(timer->interval()));
        QObject::connect(repeating, &QTimer::timeout, repeating, [repeating, weakTimer] {
            std::shared_ptr<roreded::MainLoopTimer> timer = weakTimer.lock();
            if (!timer || !timer->isValid()) {
                repeating->stop();
                // Deferred because this runs inside the timer's own signal.
                repeating->deleteLater();
                return;
            }
            timer->fire();
        });
        repeating->start();
    });
    return timer;
}

bool AnalyticsMainLoop::isMainThread() const
{
    QObject* receiver = m_receiver.data();
    return receiver && receiver->thread() == QThread::currentThread();
}

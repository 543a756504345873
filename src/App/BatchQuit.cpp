/*
 * Stops conversion runs on two ways out of the process. On a normal quit, the quit signal only
 * asks them to stop, and waiting is left to endBatchesBeforeExit. On display loss, the guard's
 * message handler does both itself, finding the guard through a file-wide pointer because Qt takes
 * a plain function as handler.
 */
#include "App/BatchQuit.h"

#include "Features/Batch/BatchWorkers.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace {

DisplayLossGuard* s_guard = nullptr;

// The status Qt ends the process with when the display is lost.
constexpr int displayLossStatus = 1;

} // namespace

void stopBatchesOnQuit(QCoreApplication& application, BatchWorkers& workers)
{
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&workers] { workers.requestStop(); });
}

void endBatchesBeforeExit(BatchWorkers& workers, std::chrono::milliseconds limit, int status)
{
    if (workers.stopAndWait(limit))
        return;
    // quick_exit runs no static destructors and may leave stream buffers unwritten, so they are
    // flushed first.
    std::fflush(nullptr);
    std::quick_exit(status);
}

DisplayLossGuard::DisplayLossGuard(BatchWorkers& workers, std::function<void()> releaseWaits,
                                   std::function<bool()> displayLost, std::chrono::milliseconds limit)
    : m_workers(workers)
    , m_releaseWaits(std::move(releaseWaits))
    , m_displayLost(std::move(displayLost))
    , m_limit(limit)
{
    s_guard = this;
    m_previous = qInstallMessageHandler(&DisplayLossGuard::watch);
}

DisplayLossGuard::~DisplayLossGuard()
{
    qInstallMessageHandler(m_previous);
    s_guard = nullptr;
}

void DisplayLossGuard::watch(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    DisplayLossGuard* guard = s_guard;
    if (!guard)
        return;
    if (guard->m_previous)
        guard->m_previous(type, context, message);
    // Only the GUI thread ends the runs: a run that warned would otherwise wait for itself.
    const QCoreApplication* application = QCoreApplication::instance();
    if (guard->m_ended || type == QtDebugMsg || type == QtInfoMsg || !application
        || QThread::currentThread() != application->thread() || !guard->m_displayLost())
        return;
    // Set before the calls below, so that a warning they raise on this thread does not start the
    // ending again.
    guard->m_ended = true;
    guard->m_workers.requestStop();
    // Comes before the wait, which a run still blocked on this thread would otherwise hold up
    // until the limit.
    guard->m_releaseWaits();
    endBatchesBeforeExit(guard->m_workers, guard->m_limit, displayLossStatus);
}

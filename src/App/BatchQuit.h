#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

class BatchWorkers;
class QCoreApplication;

// How long quitting waits for the batches to finish the files they are converting.
constexpr std::chrono::seconds batchStopLimit{5};

// Quitting the application stops the conversion batches: once it is about to quit, no run begins another file.
void stopBatchesOnQuit(QCoreApplication& application, BatchWorkers& workers);

// After the event loop has ended, waits up to `limit` for the runs to finish the files they are converting. A run
// that outlasts the wait must not find the engine's tables and the application's objects destroyed under it, so
// the process then ends at once with `status`, without destroying them. Returns when every run has ended.
void endBatchesBeforeExit(BatchWorkers& workers, std::chrono::milliseconds limit, int status);

// When the connection to the display breaks, Qt warns and then ends the process itself (status 1) from inside the
// event loop, so neither the quit signal nor the code after the loop runs, and static objects are destroyed while
// a run may still be converting. While this guard lives it watches the warnings on the GUI thread: the first one
// seen while `displayLost()` holds stops the runs, calls `releaseWaits` (so a run waiting for the GUI thread, which
// will never serve it again, gives up) and ends them as endBatchesBeforeExit does, with status 1. One guard at a time.
class DisplayLossGuard {
public:
    DisplayLossGuard(BatchWorkers& workers, std::function<void()> releaseWaits, std::function<bool()> displayLost,
                     std::chrono::milliseconds limit);
    ~DisplayLossGuard();
    DisplayLossGuard(const DisplayLossGuard&) = delete;
    DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;

private:
    static void watch(QtMsgType type, const QMessageLogContext& context, const QString& message);

    BatchWorkers& m_workers;
    std::function<void()> m_releaseWaits;
    std::function<bool()> m_displayLost;
    std::chrono::milliseconds m_limit;
    QtMessageHandler m_previous;
    bool m_ended = false;
};

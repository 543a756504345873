#pragma once

#include <chrono>

class BatchWorkers;
class QCoreApplication;

// Quitting the application stops the conversion batches: once it is about to quit, no run begins another file.
void stopBatchesOnQuit(QCoreApplication& application, BatchWorkers& workers);

// After the event loop has ended, waits up to `limit` for the runs to finish the files they are converting. A run
// that outlasts the wait must not find the engine's tables and the application's objects destroyed under it, so
// the process then ends at once with `status`, without destroying them. Returns when every run has ended.
void endBatchesBeforeExit(BatchWorkers& workers, std::chrono::milliseconds limit, int status);

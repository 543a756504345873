#include "App/BatchQuit.h"

#include "Features/Batch/BatchWorkers.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

void stopBatchesOnQuit(QCoreApplication& application, BatchWorkers& workers)
{
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&workers] { workers.requestStop(); });
}

void endBatchesBeforeExit(BatchWorkers& workers, std::chrono::milliseconds limit, int status)
{
    if (workers.stopAndWait(limit))
        return;
    std::fflush(nullptr);
    std::quick_exit(status);
}

/*
 * Binds a batch to the shared queue and system services; the store is held by reference and must
 * outlive it.
 */
#include "Features/MainWindow/Queue/MainWindowBatch.h"

#include "Platform/Desktop/QtMainQueue.h"

MainWindowBatch MainWindowBatch::makeDefault(ConversionSettingsStore& store)
{
    return MainWindowBatch(Dependencies{store, QtMainQueue::shared(), BatchServices::system()});
}

/*
 * Copies the store's choices into a plain value, then turns that value into the engine's settings.
 * A run's background thread is handed the result, so it needs no access to the store for them.
 */
#include "Features/MenuBarPanel/PanelBatchSnapshot.h"

#include "Models/ConversionSettingsStore.h"

PanelBatchSnapshot PanelBatchSnapshot::take(const ConversionSettingsStore& store)
{
    PanelBatchSnapshot snapshot;
    snapshot.operation = store.activeTask();
    snapshot.outputFormat = store.selectedFormat();
    snapshot.targetKB = store.activeTargetKB();
    snapshot.compressionMode = store.compressionMode();
    snapshot.quality = static_cast<float>(store.qualityFactor());
    snapshot.dimensionScale = store.dimensionScale();
    return snapshot;
}

BatchConversionSettings conversionSettings(const PanelBatchSnapshot& snapshot)
{
    if (snapshot.operation == OperationTask::compressFile) {
        return {snapshot.outputFormat, snapshot.compressionMode, snapshot.quality, snapshot.targetKB,
                snapshot.dimensionScale};
    }
    // The stored compression mode, quality and size target are dropped here, while the dimension
    // cap still applies.
    return {snapshot.outputFormat, CompressionMode::quality,
            ImageConverter::formatConversionQuality(snapshot.outputFormat), 0, snapshot.dimensionScale};
}

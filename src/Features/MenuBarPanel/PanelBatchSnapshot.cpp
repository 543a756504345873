#include "Features/MenuBarPanel/PanelBatchSnapshot.h"

#include "Models/ConversionSettingsStore.h"

namespace {

constexpr float losslessConvertQuality = 1.0f;
constexpr float lossyConvertQuality = 0.95f;

} // namespace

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

PanelConversionParameters conversionParameters(const PanelBatchSnapshot& snapshot)
{
    if (snapshot.operation == OperationTask::compressFile)
        return {snapshot.compressionMode, snapshot.quality, snapshot.targetKB};
    const bool lossless = snapshot.outputFormat == OutputFormat::png || snapshot.outputFormat == OutputFormat::tiff;
    return {CompressionMode::quality, lossless ? losslessConvertQuality : lossyConvertQuality, 0};
}

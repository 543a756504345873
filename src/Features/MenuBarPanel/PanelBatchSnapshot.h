#pragma once

#include "Features/Batch/BatchServices.h"
#include "Models/ConversionOptions.h"

#include <cstdint>

class ConversionSettingsStore;

// The settings of one panel batch, read from the store once when it starts; later changes do not reach the run.
struct PanelBatchSnapshot {
    OperationTask operation = OperationTask::convertFormat;
    OutputFormat outputFormat = OutputFormat::png;
    int64_t targetKB = 0;
    CompressionMode compressionMode = CompressionMode::targetKB;
    float quality = 0;
    DimensionScale dimensionScale = DimensionScale::original;

    // Reads, in this order: operation, format, size target, compression mode, quality, dimension cap.
    static PanelBatchSnapshot take(const ConversionSettingsStore& store);
};

// What the engine is asked for each file of a run. Compressing uses the compression settings; converting writes at
// the engine's fixed quality for the format, in quality mode, with no size target.
BatchConversionSettings conversionSettings(const PanelBatchSnapshot& snapshot);

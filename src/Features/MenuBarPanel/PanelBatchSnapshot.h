#pragma once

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

// What the engine is asked for each file of a run.
struct PanelConversionParameters {
    CompressionMode mode;
    float quality;
    int64_t targetSizeKB;

    bool operator==(const PanelConversionParameters&) const = default;
};

// Compressing uses the compression settings; converting writes at a fixed high quality (1.0 for the lossless
// formats, 0.95 otherwise) with no size target.
PanelConversionParameters conversionParameters(const PanelBatchSnapshot& snapshot);

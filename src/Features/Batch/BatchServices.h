#pragma once

#include "Engines/ImageEngine/ImageConverter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

class BatchWorkers;

// The settings every file of one run is converted with, fixed when the run starts.
struct BatchConversionSettings {
    OutputFormat format = OutputFormat::png;
    CompressionMode mode = CompressionMode::targetKB;
    float quality = 0.0f;
    int64_t targetKB = 0;
    DimensionScale scale = DimensionScale::original;

    bool operator==(const BatchConversionSettings&) const = default;
};

// What a batch needs from outside itself. The application passes the engine, the desktop notifications and its own
// background threads; tests pass fakes.
struct BatchServices {
    using Converter
        = std::function<ConversionResult(const std::filesystem::path& source, const BatchConversionSettings& settings)>;
    using Notifier = std::function<void(int64_t fileCount, int64_t savedBytes)>;
    using FailureReporter = std::function<void(int64_t failedFiles, const std::filesystem::path& firstFailedFile,
                                               const std::string& firstFailure)>;

    // Converts one file; called on the run's background thread.
    Converter convertImage;
    // Posts the end-of-batch notification (`savedBytes` in bytes); called on the background thread.
    Notifier sendBatchCompletionNotification;
    // Tells the user that `failedFiles` files could not be converted, the first of them `firstFailedFile`, for
    // `firstFailure`; called on the background thread.
    FailureReporter reportFailures;
    // Where runs get their threads and learn that the application quits. Null means the application's own.
    BatchWorkers* workers = nullptr;

    BatchWorkers& runWorkers() const;

    // The engine, the desktop notifications and the application's workers.
    static BatchServices system();
};

#pragma once

#include "Engines/ImageEngine/ImageConverter.h"

#include <cstdint>
#include <filesystem>
#include <functional>

// What a panel batch needs from outside itself. The application passes the real engine and desktop services;
// tests pass fakes.
struct PanelBatchServices {
    using Converter = std::function<ConversionResult(const std::filesystem::path& sourceURL, OutputFormat outputFormat,
                                                     CompressionMode mode, float quality, int64_t targetSizeKB,
                                                     DimensionScale dimensionScale)>;

    // Converts one file; called on the batch's background thread.
    Converter convertImage;
    // Posts the end-of-batch notification (`savedBytes` in bytes); called on the background thread.
    std::function<void(int64_t fileCount, int64_t savedBytes)> sendBatchCompletionNotification;
    // Selects a file in the file manager; called on the main thread.
    std::function<void(const std::filesystem::path& url)> revealInFinder;
    // Optional: told on the main thread when a run has done everything it will do.
    std::function<void()> runFinished;

    // The engine, the desktop notification and the file manager.
    static PanelBatchServices system();
};

#pragma once

#include "Models/ConversionOptions.h"
#include "Platform/Files/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>

class ConversionSettingsStore;
class MainQueue;

// The settings one run of the queue page converts with, read once when "Process All" is pressed.
struct QueueBatchSettings {
    OutputFormat format = OutputFormat::png;
    int64_t targetKB = 0;
    CompressionMode mode = CompressionMode::targetKB;
    float quality = 0.0f;
    DimensionScale scale = DimensionScale::original;
};

// The queue page's "Process All": converts every queued item, one after another, on a background thread, and
// applies each result to the store on the main queue. Runs outlive the page that started them.
//
// Each item is claimed on the main queue just before its conversion: only an item still `queued` at that moment
// is marked `processing` and converted. So a second press during a run, or the panel's batch finishing the same
// item meanwhile, never converts an item twice, and an item that already ended is never touched again.
class MainWindowBatch {
public:
    using Converter = std::function<Result<std::filesystem::path>(const std::filesystem::path& source,
                                                                  const QueueBatchSettings& settings)>;
    // Files converted and bytes saved, posted at the end of a run that converted more than one file.
    using Notifier = std::function<void(int64_t fileCount, int64_t savedBytes)>;
    // Runs the work on a background thread and returns at once.
    using BackgroundStarter = std::function<void(std::function<void()> work)>;

    struct Dependencies {
        ConversionSettingsStore& store;
        MainQueue& mainQueue;
        Converter convert;
        Notifier notify;
        BackgroundStarter startInBackground;
    };

    explicit MainWindowBatch(Dependencies dependencies);

    // The production wiring: the given store, the application's main queue, the engine, the desktop notification
    // and the global thread pool.
    static MainWindowBatch makeDefault(ConversionSettingsStore& store);

    // Main thread. Collects the queued items in list order, snapshots the settings and starts one background
    // run; false when nothing was queued.
    bool processQueue();

    const Dependencies& dependencies() const { return m_dependencies; }

private:
    Dependencies m_dependencies;
};

#pragma once

#include "Features/MainWindow/Queue/MainWindowBatch.h"

#include <filesystem>
#include <functional>

class ConversionSettingsStore;
class Thumbnailer;

// What the main window's pages work with, handed in by whoever builds the window so tests can use fakes.
struct MainWindowServices {
    ConversionSettingsStore& store;
    MainWindowBatch batch;
    // Shows a finished row's output in the file manager.
    std::function<void(const std::filesystem::path&)> reveal;
    // Renders the queue rows' previews.
    Thumbnailer& thumbnails;

    // The application's wiring around `store`: the engine, the main queue, the desktop services.
    static MainWindowServices makeDefault(ConversionSettingsStore& store);
};

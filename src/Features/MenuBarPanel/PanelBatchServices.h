#pragma once

#include "Features/Batch/BatchServices.h"

#include <filesystem>
#include <functional>

// What a panel batch needs beyond what every batch needs: the file manager and a word when a run has ended.
struct PanelBatchServices : BatchServices {
    // Selects a file in the file manager; called on the main thread.
    std::function<void(const std::filesystem::path& url)> revealInFinder;
    // Optional: told on the main thread when a run has done everything it will do.
    std::function<void()> runFinished;

    // The engine, the desktop notifications, the file manager and the application's workers.
    static PanelBatchServices system();
};

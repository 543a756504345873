#pragma once

#include "Features/Batch/BatchServices.h"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>

// What a panel batch needs beyond what every batch needs: the file manager, a way to tell of failed files (the
// panel shows no result of its own), and a word when a run has ended.
struct PanelBatchServices : BatchServices {
    // Selects a file in the file manager; called on the main thread.
    std::function<void(const std::filesystem::path& url)> revealInFinder;
    // Tells the user that `failedFiles` files could not be converted, the first for `firstFailure`; called on the
    // run's background thread.
    std::function<void(int64_t failedFiles, const std::string& firstFailure)> reportFailures;
    // Optional: told on the main thread when a run has done everything it will do.
    std::function<void()> runFinished;

    // The engine, the desktop notification, the file manager and the application's workers.
    static PanelBatchServices system();
};

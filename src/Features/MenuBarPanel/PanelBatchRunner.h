#pragma once

#include "Features/MenuBarPanel/PanelBatchServices.h"

#include <filesystem>
#include <vector>

class ConversionSettingsStore;
class MainQueue;

// The one-click batch of the panel. A run queues its files in the store and takes their items (they show as
// `processing`, and the main window's batch leaves them alone), fixes the settings, and converts the files one
// after another on a background thread of its own, in the given order. After each file it records the result on
// the file's item through a step on the main queue that the background thread waits for. A run of more
// than one file that converted anything ends with a notification of the files converted and the bytes saved; a run
// that wrote a file ends by selecting the last one in the file manager; a run in which files failed, even a run of
// one file, tells the user so.
//
// Runs are independent: a second run may start while the first still converts. A run cannot be cancelled; only
// quitting the application ends it early, between two files.
class PanelBatchRunner {
public:
    // `store` and `mainQueue` must outlive every run; the store is only touched on the main thread. Runs take
    // their threads from the services' workers.
    PanelBatchRunner(ConversionSettingsStore& store, MainQueue& mainQueue, PanelBatchServices services);

    // Starts a run for `urls` and returns once the background work is on its way. Main thread only.
    // A file listed twice is converted once.
    void start(const std::vector<std::filesystem::path>& urls);

private:
    ConversionSettingsStore& m_store;
    MainQueue& m_mainQueue;
    PanelBatchServices m_services;
};

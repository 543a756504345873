#pragma once

#include "Features/Batch/BatchServices.h"

class ConversionSettingsStore;
class MainQueue;

// The queue page's "Process All": converts every queued item, one after another, on a background thread, and
// applies each result to the store on the main queue. Runs outlive the page that started them; quitting the
// application ends a run between two items.
//
// A run takes every queued item when it starts: they show as `processing`, and neither a second press nor the
// panel's batch takes them again. Just before each conversion the run looks at its item on the main queue: an item
// that ended meanwhile is neither converted nor touched again.
class MainWindowBatch {
public:
    struct Dependencies {
        ConversionSettingsStore& store;
        MainQueue& mainQueue;
        BatchServices services;
    };

    explicit MainWindowBatch(Dependencies dependencies);

    // The production wiring: the given store, the application's main queue and the system's batch services.
    static MainWindowBatch makeDefault(ConversionSettingsStore& store);

    // Main thread. Takes the queued items in list order, snapshots the settings and starts one background run;
    // false when nothing was queued or no run could start.
    bool processQueue();

    const Dependencies& dependencies() const { return m_dependencies; }

private:
    Dependencies m_dependencies;
};

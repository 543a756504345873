#include "Features/MainWindow/Queue/MainWindowBatch.h"

#include "Features/Batch/BatchFileResult.h"
#include "Features/Batch/BatchTally.h"
#include "Features/Batch/BatchWorkers.h"
#include "Models/ConversionSettingsStore.h"
#include "Models/QueueItem.h"
#include "Platform/Desktop/MainQueue.h"

#include <memory>
#include <vector>

namespace {

// Everything one run owns; the tally is written only in its main-queue steps.
struct RunState {
    std::vector<QueueItem> items;
    BatchConversionSettings settings;
    BatchTally tally;
};

// Whether another road ended the item meanwhile. A missing item (the queue was cleared) is still converted.
bool endedElsewhere(const ConversionSettingsStore& store, const Uuid& id)
{
    for (const QueueItem& item : store.queueItems()) {
        if (item.id == id)
            return item.status.hasEnded();
    }
    return false;
}

void convertAll(const MainWindowBatch::Dependencies& dependencies, RunState& run, const BatchWorkers& workers)
{
    ConversionSettingsStore& store = dependencies.store;
    std::size_t attempted = 0;
    for (auto next = run.items.begin(); next != run.items.end(); ++next) {
        const QueueItem& collected = *next;
        // Quitting ends a run between items; nothing of it is announced then, and the items not begun wait again.
        if (workers.stopRequested()) {
            dependencies.mainQueue.post([&store, left = std::vector<QueueItem>(next, run.items.end())] {
                store.releaseQueueItems(left);
            });
            return;
        }
        bool ended = false;
        if (!dependencies.mainQueue.postAndWait([&] { ended = endedElsewhere(store, collected.id); }))
            return;
        // Ended elsewhere: converting it again would repeat or overwrite a result.
        if (ended)
            continue;

        ++attempted;
        const ConversionResult result = dependencies.services.convertImage(collected.sourceURL, run.settings);
        const BatchFileResult file = BatchFileResult::settle(collected.sourceURL, result, run.settings);
        const bool applied = dependencies.mainQueue.postAndWait([&] {
            run.tally.countOutcome(file);
            // Only an item still in the queue adds its saving.
            store.updateQueueItem(collected.id, [&](QueueItem& item) {
                if (file.recordOn(item))
                    run.tally.addSaving(file);
            });
        });
        if (!applied)
            return;
    }
    if (workers.stopRequested())
        return;
    run.tally.notifyEnd(attempted, dependencies.services.sendBatchCompletionNotification);
    run.tally.reportFailures(dependencies.services.reportFailures);
}

} // namespace

MainWindowBatch::MainWindowBatch(Dependencies dependencies) : m_dependencies(std::move(dependencies)) {}

bool MainWindowBatch::processQueue()
{
    ConversionSettingsStore& store = m_dependencies.store;
    auto run = std::make_shared<RunState>();
    run->items = store.takeQueuedItems([](const QueueItem&) { return true; });
    if (run->items.empty())
        return false;
    // The operation is not read: the queue page always converts with the compression settings.
    run->settings.format = store.selectedFormat();
    run->settings.targetKB = store.activeTargetKB();
    run->settings.mode = store.compressionMode();
    run->settings.quality = static_cast<float>(store.qualityFactor());
    run->settings.scale = store.dimensionScale();

    BatchWorkers& workers = m_dependencies.services.runWorkers();
    return workers.start([dependencies = m_dependencies, run, &workers] { convertAll(dependencies, *run, workers); });
}

#include "Features/MenuBarPanel/PanelBatchRunner.h"

#include "Features/Batch/BatchFileResult.h"
#include "Features/Batch/BatchTally.h"
#include "Features/Batch/BatchWorkers.h"
#include "Features/MenuBarPanel/PanelBatchSnapshot.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/MainQueue.h"

#include <QPointer>

#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace {

// Everything one run owns. The tally is written only in the main-queue steps; the background thread reads it
// after its last step has returned.
struct PanelBatchRun {
    QPointer<ConversionSettingsStore> store;
    MainQueue* mainQueue = nullptr;
    PanelBatchServices services;
    // The run's files in the panel's order, each with the queue item the run took for it.
    std::vector<QueueItem> items;
    BatchConversionSettings settings;
    BatchTally tally;
};

// Takes each file's waiting queue item (there is one for every file once they are queued), in the files' order;
// a file listed twice is taken once.
std::vector<QueueItem> takeItems(ConversionSettingsStore& store, const std::vector<std::filesystem::path>& urls)
{
    std::unordered_set<std::filesystem::path> wanted(urls.begin(), urls.end());
    std::unordered_map<std::filesystem::path, QueueItem> taken;
    for (QueueItem& item :
         store.takeQueuedItems([&](const QueueItem& item) { return wanted.erase(item.sourceURL) > 0; }))
        taken.emplace(item.sourceURL, std::move(item));
    std::vector<QueueItem> inOrder;
    for (const std::filesystem::path& url : urls) {
        if (auto node = taken.extract(url))
            inOrder.push_back(std::move(node.mapped()));
    }
    return inOrder;
}

// The main-queue step after one file. A written file counts, and becomes the last output, even when the queue no
// longer holds its item: the file exists all the same.
void applyResult(PanelBatchRun& run, const Uuid& item, const BatchFileResult& file)
{
    run.tally.countOutcome(file);
    run.tally.addSaving(file);
    if (ConversionSettingsStore* store = run.store.data())
        store->updateQueueItem(item, [&](QueueItem& queued) { file.recordOn(queued); });
}

void convertAll(const std::shared_ptr<PanelBatchRun>& run, const BatchWorkers& workers)
{
    for (auto next = run->items.begin(); next != run->items.end(); ++next) {
        const QueueItem& item = *next;
        // Quitting ends a run between files; nothing of it is announced then, and the files not begun wait again.
        if (workers.stopRequested()) {
            run->mainQueue->post([store = run->store, left = std::vector<QueueItem>(next, run->items.end())] {
                if (store)
                    store->releaseQueueItems(left);
            });
            return;
        }
        const ConversionResult result = run->services.convertImage(item.sourceURL, run->settings);
        const BatchFileResult file = BatchFileResult::settle(item.sourceURL, result, run->settings);
        if (!run->mainQueue->postAndWait([&run, &item, &file] { applyResult(*run, item.id, file); }))
            return;
    }
    if (workers.stopRequested())
        return;
    run->tally.notifyEnd(run->items.size(), run->services.sendBatchCompletionNotification);
    run->tally.reportFailures(run->services.reportFailures);

    run->mainQueue->post([run] {
        if (run->tally.lastOutput() && run->services.revealInFinder)
            run->services.revealInFinder(*run->tally.lastOutput());
        if (run->services.runFinished)
            run->services.runFinished();
    });
}

} // namespace

PanelBatchRunner::PanelBatchRunner(ConversionSettingsStore& store, MainQueue& mainQueue, PanelBatchServices services)
    : m_store(store)
    , m_mainQueue(mainQueue)
    , m_services(std::move(services))
{
}

void PanelBatchRunner::start(const std::vector<std::filesystem::path>& urls)
{
    m_store.addFilesToQueue(urls);
    auto run = std::make_shared<PanelBatchRun>();
    run->store = &m_store;
    run->mainQueue = &m_mainQueue;
    run->services = m_services;
    run->items = takeItems(m_store, urls);
    run->settings = conversionSettings(PanelBatchSnapshot::take(m_store));
    BatchWorkers& workers = m_services.runWorkers();
    workers.start([run, &workers] { convertAll(run, workers); });
}

#include "Features/MenuBarPanel/PanelBatchRunner.h"

#include "Features/Batch/BatchFileResult.h"
#include "Features/Batch/BatchTally.h"
#include "Features/Batch/BatchWorkers.h"
#include "Features/MenuBarPanel/PanelBatchSnapshot.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/MainQueue.h"

#include <QPointer>

#include <algorithm>
#include <memory>

namespace {

// Everything one run owns. The tally is written only in the main-queue steps; the background thread reads it
// after its last step has returned.
struct PanelBatchRun {
    QPointer<ConversionSettingsStore> store;
    MainQueue* mainQueue = nullptr;
    PanelBatchServices services;
    std::vector<std::filesystem::path> urls;
    BatchConversionSettings settings;
    BatchTally tally;
};

std::vector<std::filesystem::path> withoutRepeats(const std::vector<std::filesystem::path>& urls)
{
    std::vector<std::filesystem::path> unique;
    for (const std::filesystem::path& url : urls) {
        if (std::find(unique.begin(), unique.end(), url) == unique.end())
            unique.push_back(url);
    }
    return unique;
}

// The main-queue step after one file. A written file counts, and becomes the last output, even when the queue no
// longer holds its item: the file exists all the same. The item is the newest one of the file.
void applyResult(PanelBatchRun& run, const std::filesystem::path& url, const BatchFileResult& file)
{
    run.tally.countOutcome(file);
    run.tally.addSaving(file);
    if (ConversionSettingsStore* store = run.store.data())
        store->updateFirstQueueItem(url, [&](QueueItem& item) { file.recordOn(item); });
}

void convertAll(const std::shared_ptr<PanelBatchRun>& run, const BatchWorkers& workers)
{
    for (const std::filesystem::path& url : run->urls) {
        // Quitting ends a run between files; nothing of it is announced then.
        if (workers.stopRequested())
            return;
        const ConversionResult result = run->services.convertImage(url, run->settings);
        const BatchFileResult file = BatchFileResult::settle(url, result, run->settings);
        if (!run->mainQueue->postAndWait([&run, &url, &file] { applyResult(*run, url, file); }))
            return;
    }
    if (workers.stopRequested())
        return;
    run->tally.notifyEnd(run->urls.size(), run->services.sendBatchCompletionNotification);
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
    run->urls = withoutRepeats(urls);
    run->settings = conversionSettings(PanelBatchSnapshot::take(m_store));
    BatchWorkers& workers = m_services.runWorkers();
    workers.start([run, &workers] { convertAll(run, workers); });
}

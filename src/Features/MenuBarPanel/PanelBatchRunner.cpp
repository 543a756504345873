#include "Features/MenuBarPanel/PanelBatchRunner.h"

#include "Features/MenuBarPanel/PanelBatchSnapshot.h"
#include "Models/ConversionSettingsStore.h"
#include "Platform/Desktop/MainQueue.h"
#include "Services/HumanReadableError.h"

#include <QPointer>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

namespace {

// Everything one run owns. The accumulators are written only in the main-queue steps; the background thread reads
// them after its last step has returned.
struct PanelBatchRun {
    QPointer<ConversionSettingsStore> store;
    MainQueue* mainQueue = nullptr;
    PanelBatchServices services;
    std::vector<std::filesystem::path> urls;
    PanelBatchSnapshot snapshot;

    int64_t savedBytes = 0;
    int64_t convertedFiles = 0;
    std::optional<std::filesystem::path> lastOutput;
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

// The item that waits for this file's result: the newest one of the file that has not ended yet. An item that
// already completed or failed keeps its outcome.
std::optional<Uuid> waitingItem(const ConversionSettingsStore& store, const std::filesystem::path& url)
{
    for (const QueueItem& item : store.queueItems()) {
        if (item.sourceURL == url && (item.status.isQueued() || item.status.asProcessing()))
            return item.id;
    }
    return std::nullopt;
}

// The main-queue step after one file.
void applyResult(PanelBatchRun& run, const std::filesystem::path& url, const ConversionResult& result)
{
    ConversionSettingsStore* store = run.store.data();
    if (!result) {
        const std::string message = humanReadableError(result.error());
        if (store) {
            if (const std::optional<Uuid> id = waitingItem(*store, url))
                store->updateQueueItem(*id, [&](QueueItem& item) { item.status = QueueItemStatus::failed(message); });
        }
        return;
    }

    const std::filesystem::path& output = result.value();
    run.lastOutput = output;
    ++run.convertedFiles;
    const int64_t sourceSize = fileSizeOrZero(url);
    const int64_t outputSize = fileSizeOrZero(output);
    run.savedBytes += std::max<int64_t>(0, sourceSize - outputSize);
    if (!store)
        return;
    if (const std::optional<Uuid> id = waitingItem(*store, url)) {
        store->updateQueueItem(*id, [&](QueueItem& item) {
            item.status = QueueItemStatus::completed(output);
            item.convertedSizeBytes = outputSize;
            item.originalSizeBytes = sourceSize;
        });
    }
}

void convertAll(const std::shared_ptr<PanelBatchRun>& run)
{
    const PanelConversionParameters parameters = conversionParameters(run->snapshot);
    for (const std::filesystem::path& url : run->urls) {
        const ConversionResult result
            = run->services.convertImage(url, run->snapshot.outputFormat, parameters.mode, parameters.quality,
                                         parameters.targetSizeKB, run->snapshot.dimensionScale);
        run->mainQueue->postAndWait([&run, &url, &result] { applyResult(*run, url, result); });
    }

    // A run with nothing converted reports no success; a single file needs no summary.
    if (run->urls.size() > 1 && run->convertedFiles > 0 && run->services.sendBatchCompletionNotification)
        run->services.sendBatchCompletionNotification(run->convertedFiles, run->savedBytes);

    run->mainQueue->post([run] {
        if (run->lastOutput && run->services.revealInFinder)
            run->services.revealInFinder(*run->lastOutput);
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
    run->snapshot = PanelBatchSnapshot::take(m_store);
    // One thread per run, like a task on a global queue: it ends by itself after its last step.
    std::thread([run] { convertAll(run); }).detach();
}

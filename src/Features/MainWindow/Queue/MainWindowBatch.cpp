#include "Features/MainWindow/Queue/MainWindowBatch.h"

#include "Models/ConversionSettingsStore.h"
#include "Models/QueueItem.h"
#include "Platform/Desktop/MainQueue.h"
#include "Services/HumanReadableError.h"

#include <memory>
#include <vector>

namespace {

struct RunState {
    std::vector<QueueItem> items;
    QueueBatchSettings settings;
};

enum class Claim { taken, missing, notQueued };

} // namespace

MainWindowBatch::MainWindowBatch(Dependencies dependencies) : m_dependencies(std::move(dependencies)) {}

bool MainWindowBatch::processQueue()
{
    ConversionSettingsStore& store = m_dependencies.store;
    auto run = std::make_shared<RunState>();
    for (const QueueItem& item : store.queueItems()) {
        if (item.status.isQueued())
            run->items.push_back(item);
    }
    if (run->items.empty())
        return false;
    run->settings = QueueBatchSettings{store.selectedFormat(), store.activeTargetKB(), store.compressionMode(),
                                       static_cast<float>(store.qualityFactor()), store.dimensionScale()};

    m_dependencies.startInBackground([dependencies = m_dependencies, run] {
        ConversionSettingsStore& store = dependencies.store;
        int64_t savedBytes = 0;
        int64_t attempted = 0;
        int64_t converted = 0;
        for (const QueueItem& collected : run->items) {
            Claim claim = Claim::missing;
            dependencies.mainQueue.postAndWait([&] {
                store.updateQueueItem(collected.id, [&](QueueItem& item) {
                    if (!item.status.isQueued()) {
                        claim = Claim::notQueued;
                        return;
                    }
                    item.status = QueueItemStatus::processing(0, 1);
                    claim = Claim::taken;
                });
            });
            // Taken by another run or already ended: converting it again would repeat or overwrite a result.
            if (claim == Claim::notQueued)
                continue;

            ++attempted;
            const Result<std::filesystem::path> result = dependencies.convert(collected.sourceURL, run->settings);
            if (result)
                ++converted;

            dependencies.mainQueue.postAndWait([&] {
                store.updateQueueItem(collected.id, [&](QueueItem& item) {
                    // Only our own mark is replaced by the result; any other state is not ours to change.
                    if (item.status != QueueItemStatus::processing(0, 1))
                        return;
                    if (!result) {
                        item.status = QueueItemStatus::failed(humanReadableError(result.error()));
                        return;
                    }
                    const int64_t sourceSize = fileSizeOrZero(item.sourceURL);
                    const int64_t outputSize = fileSizeOrZero(result.value());
                    if (sourceSize > outputSize)
                        savedBytes += sourceSize - outputSize;
                    item.status = QueueItemStatus::completed(result.value());
                    item.originalSizeBytes = sourceSize;
                    item.convertedSizeBytes = outputSize;
                });
            });
        }
        // The notification speaks of files processed successfully, so it counts conversions that succeeded.
        if (attempted > 1 && converted > 0)
            dependencies.notify(converted, savedBytes);
    });
    return true;
}

#include "Features/MainWindow/Queue/MainWindowBatch.h"

#include "Engines/ImageEngine/ImageConverter.h"
#include "Platform/Desktop/QtMainQueue.h"
#include "Services/NotificationManager.h"

#include <QThreadPool>

MainWindowBatch MainWindowBatch::makeDefault(ConversionSettingsStore& store)
{
    return MainWindowBatch(Dependencies{
        store,
        QtMainQueue::shared(),
        [](const std::filesystem::path& source, const QueueBatchSettings& settings) {
            return ImageConverter::convertImage(source, settings.format, settings.mode, settings.quality,
                                                settings.targetKB, settings.scale);
        },
        [](int64_t fileCount, int64_t savedBytes) {
            NotificationManager::sendBatchCompletionNotification(fileCount, savedBytes);
        },
        [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); },
    });
}

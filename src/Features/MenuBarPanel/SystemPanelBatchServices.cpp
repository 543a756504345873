#include "Features/MenuBarPanel/PanelBatchServices.h"

#include "Services/FinderRevealService.h"
#include "Services/NotificationManager.h"

PanelBatchServices PanelBatchServices::system()
{
    PanelBatchServices services;
    services.convertImage = [](const std::filesystem::path& sourceURL, OutputFormat outputFormat, CompressionMode mode,
                               float quality, int64_t targetSizeKB, DimensionScale dimensionScale) {
        return ImageConverter::convertImage(sourceURL, outputFormat, mode, quality, targetSizeKB, dimensionScale);
    };
    services.sendBatchCompletionNotification = [](int64_t fileCount, int64_t savedBytes) {
        NotificationManager::sendBatchCompletionNotification(fileCount, savedBytes);
    };
    services.revealInFinder = [](const std::filesystem::path& url) { FinderRevealService::revealInFinder(url); };
    return services;
}

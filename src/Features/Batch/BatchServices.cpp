/*
 * Connects a batch to the application's converter, notifications and threads. `system()` fills the
 * three callbacks with lambdas that capture nothing and leaves `workers` null, which
 * `runWorkers()` resolves to the shared set at each call.
 */
#include "Features/Batch/BatchServices.h"

#include "Features/Batch/BatchWorkers.h"
#include "Services/NotificationManager.h"

BatchWorkers& BatchServices::runWorkers() const
{
    // A set given here must outlive the batch's use of it, since only a plain pointer is held.
    return workers ? *workers : BatchWorkers::shared();
}

BatchServices BatchServices::system()
{
    BatchServices services;
    services.convertImage = [](const std::filesystem::path& source, const BatchConversionSettings& settings) {
        return ImageConverter::convertImage(source, settings.format, settings.mode, settings.quality,
                                            settings.targetKB, settings.scale);
    };
    services.sendBatchCompletionNotification = [](int64_t fileCount, int64_t savedBytes) {
        NotificationManager::sendBatchCompletionNotification(fileCount, savedBytes);
    };
    services.reportFailures = [](int64_t failedFiles, const std::filesystem::path& firstFailedFile,
                                 const std::string& firstFailure) {
        NotificationManager::sendBatchFailureNotification(failedFiles, firstFailedFile,
                                                          QString::fromStdString(firstFailure));
    };
    return services;
}

#include "Features/MenuBarPanel/PanelBatchServices.h"

#include "Services/FinderRevealService.h"
#include "Services/NotificationManager.h"

PanelBatchServices PanelBatchServices::system()
{
    PanelBatchServices services{BatchServices::system(), {}, {}, {}};
    services.revealInFinder = [](const std::filesystem::path& url) { FinderRevealService::revealInFinder(url); };
    services.reportFailures = [](int64_t failedFiles, const std::string& firstFailure) {
        NotificationManager::sendBatchFailureNotification(failedFiles, QString::fromStdString(firstFailure));
    };
    return services;
}

/*
 * Builds the panel's services from the system batch services and fills in revealInFinder, which
 * forwards to FinderRevealService.
 */
#include "Features/MenuBarPanel/PanelBatchServices.h"

#include "Services/FinderRevealService.h"

PanelBatchServices PanelBatchServices::system()
{
    PanelBatchServices services{BatchServices::system(), {}, {}};
    services.revealInFinder = [](const std::filesystem::path& url) { FinderRevealService::revealInFinder(url); };
    return services;
}

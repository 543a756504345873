/*
 * Assembles the running application's services; the result refers to the caller's store and the
 * shared thumbnailer, so both must outlive it.
 */
#include "Features/MainWindow/MainWindowServices.h"

#include "Platform/Desktop/Thumbnailer.h"
#include "Services/FinderRevealService.h"

MainWindowServices MainWindowServices::makeDefault(ConversionSettingsStore& store)
{
    return MainWindowServices{
        store,
        MainWindowBatch::makeDefault(store),
        [](const std::filesystem::path& output) { FinderRevealService::revealInFinder(output); },
        Thumbnailer::shared(),
    };
}

// The crash of an earlier run, as the error auto-capture integration hands it over.
#include "RoreDed/RoreDedSDK.h"

#include "RoreDed/Runtime/GuardedTask.h"
#include "RoreDed/Storage/RoreDedStorageManager.h"

// Turns the properties of an earlier crash into an "$exception" event without passing them through
// buildProperties, so no shared properties of the present run are mixed in, and then dispatches it
// like any other built event.
bool RoreDedSDK::captureCrashReportEvent(const std::optional<std::string>& distinctId, RoreDedProperties properties,
                                         RoreDedDate timestamp)
{
    std::optional<Components> current = setUpComponents();
    if (!current || current->config->optOut || !current->queue)
        return false;
    // Stays false if the sanitizer or beforeSend drops the event or the guarded work ends early,
    // so true means that dispatchBuiltEvent ran to its end.
    bool handedOn = false;
    roreded::runGuarded(
        [&] {
            std::string id = distinctId.value_or(
                current->storageManager ? current->storageManager->getDistinctId() : std::string());
            std::shared_ptr<RoreDedEvent> event = buildEvent(*current, "$exception", id, std::move(properties), timestamp);
            if (!event)
                return;
            dispatchBuiltEvent(*current, event, false, std::nullopt, std::nullopt);
            handedOn = true;
        },
        "captureCrashReportEvent");
    return handedOn;
}

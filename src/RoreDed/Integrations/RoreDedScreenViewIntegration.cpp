/*
 * Sets a handler on the shared screen-view publisher that passes each reported name to the owning
 * client. It looks up the integration and then the client on each call, so a name reported after
 * either is gone is ignored.
 */
#include "RoreDed/Integrations/RoreDedScreenViewIntegration.h"

#include "RoreDed/Integrations/DI.h"
#include "RoreDed/RoreDedSDK.h"

namespace {

RoreDedIntegrationInstallState& screenViewInstallState()
{
    static RoreDedIntegrationInstallState state;
    return state;
}

} // namespace

RoreDedScreenViewIntegration::RoreDedScreenViewIntegration() : RoreDedGuardedIntegration(screenViewInstallState()) {}

void RoreDedScreenViewIntegration::start()
{
    std::weak_ptr<RoreDedScreenViewIntegration> weak = weak_from_this();
    DI::main().screenViewPublisher().setAutoCaptureHandler([weak](const std::string& screenName) {
        std::shared_ptr<RoreDedScreenViewIntegration> integration = weak.lock();
        if (!integration)
            return;
        if (std::shared_ptr<RoreDedSDK> client = integration->client())
            client->screen(screenName);
    });
}

void RoreDedScreenViewIntegration::stop()
{
    // Uninstall runs this before freeing the type, so it cannot clear a handler that a later owner
    // has set.
    DI::main().screenViewPublisher().setAutoCaptureHandler({});
}

#include "RoreDed/Integrations/RoreDedScreenViewIntegration.h"

#include "RoreDed/Integrations/DI.h"
#include "RoreDed/RoreDedSDK.h"

namespace {

RoreDedIntegrationInstallState& integrationInstallState()
{
    static RoreDedIntegrationInstallState state;
    return state;
}

} // namespace

RoreDedScreenViewIntegration::RoreDedScreenViewIntegration() : m_ownership(integrationInstallState()) {}

RoreDedIntegrationInstallResult RoreDedScreenViewIntegration::install(const std::shared_ptr<RoreDedSDK>& client)
{
    if (!m_ownership.claim(client))
        return RoreDedIntegrationInstallResult::skipped(RoreDedIntegrationInstallSkipReason::alreadyInstalledElsewhere);
    start();
    return RoreDedIntegrationInstallResult::success();
}

void RoreDedScreenViewIntegration::uninstall(const RoreDedSDK& client)
{
    if (!m_ownership.isReleasableBy(client))
        return;
    stop();
    m_ownership.release();
}

void RoreDedScreenViewIntegration::start()
{
    std::weak_ptr<RoreDedScreenViewIntegration> weak = weak_from_this();
    DI::main().screenViewPublisher().setAutoCaptureHandler([weak](const std::string& screenName) {
        std::shared_ptr<RoreDedScreenViewIntegration> integration = weak.lock();
        if (!integration)
            return;
        if (std::shared_ptr<RoreDedSDK> client = integration->m_ownership.client())
            client->screen(screenName);
    });
}

void RoreDedScreenViewIntegration::stop()
{
    DI::main().screenViewPublisher().setAutoCaptureHandler({});
}

#pragma once

#include "RoreDed/Integrations/RoreDedIntegrationOwnership.h"

#include <memory>

// An integration whose install is the type's guard and then start(), and whose uninstall, by the owning client
// or by any client once the owner is gone, is stop() and then the guard's release.
class RoreDedGuardedIntegration : public RoreDedIntegration {
public:
    explicit RoreDedGuardedIntegration(RoreDedIntegrationInstallState& typeState) : m_ownership(typeState) {}

    RoreDedIntegrationInstallResult install(const std::shared_ptr<RoreDedSDK>& client) final
    {
        if (!m_ownership.claim(client))
            return RoreDedIntegrationInstallResult::skipped(RoreDedIntegrationInstallSkipReason::alreadyInstalledElsewhere);
        start();
        return RoreDedIntegrationInstallResult::success();
    }

    void uninstall(const RoreDedSDK& client) final
    {
        if (!m_ownership.isReleasableBy(client))
            return;
        stop();
        m_ownership.release();
    }

protected:
    // The client it is installed into; null when none, or when that client is gone.
    std::shared_ptr<RoreDedSDK> client() const { return m_ownership.client(); }

private:
    RoreDedIntegrationOwnership m_ownership;
};

#pragma once

#include "RoreDed/Integrations/RoreDedIntegration.h"

#include <string>

// Stands for an integration this desktop has nothing to drive (no view controllers to watch for screen views,
// no notification centre for push opens): it always answers skipped, "Not available on this platform".
class RoreDedUnavailableIntegration final : public RoreDedIntegration {
public:
    RoreDedUnavailableIntegration(std::string typeName, bool requiresSwizzling)
        : m_typeName(std::move(typeName))
        , m_requiresSwizzling(requiresSwizzling)
    {
    }

    std::string typeName() const override { return m_typeName; }
    bool requiresSwizzling() const override { return m_requiresSwizzling; }
    RoreDedIntegrationInstallResult install(const std::shared_ptr<RoreDedSDK>&) override
    {
        return RoreDedIntegrationInstallResult::skipped(RoreDedIntegrationInstallSkipReason::notAvailableOnPlatform);
    }
    void uninstall(const RoreDedSDK&) override {}
    void start() override {}
    void stop() override {}

private:
    const std::string m_typeName;
    const bool m_requiresSwizzling;
};

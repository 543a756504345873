#pragma once

#include "RoreDed/Integrations/RoreDedIntegration.h"
#include "RoreDed/Integrations/RoreDedIntegrationOwnership.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"

#include <memory>
#include <mutex>

class RDCrashReporter;
class RoreDedCrashCustomDataWriter;

// Owns the process's crash reporter while the client captures errors automatically: sends the report the previous
// run left as one fatal "$exception", arms the reporter (unless a debugger is attached), keeps the reporter's
// custom data equal to the client's event context and exception steps, and obeys the remote error-tracking switch,
// known at install or arriving later. Once armed, the reporter stays armed for the rest of the process.
class RoreDedErrorTrackingAutoCaptureIntegration final
    : public RoreDedIntegration
    , public std::enable_shared_from_this<RoreDedErrorTrackingAutoCaptureIntegration> {
public:
    RoreDedErrorTrackingAutoCaptureIntegration();
    ~RoreDedErrorTrackingAutoCaptureIntegration() override;

    std::string typeName() const override;
    bool requiresSwizzling() const override { return false; }
    RoreDedIntegrationInstallResult install(const std::shared_ptr<RoreDedSDK>& client) override;
    void uninstall(const RoreDedSDK& client) override;
    void start() override {}
    void stop() override {}

private:
    void installBody(const std::shared_ptr<RoreDedSDK>& client);
    void watchForRemoteEnable(const std::shared_ptr<RoreDedSDK>& client);
    void processPendingCrashReport();

    RoreDedIntegrationOwnership m_ownership;
    roreded::GatedMutex m_lock;
    std::shared_ptr<RDCrashReporter> m_crashReporter;
    std::shared_ptr<RoreDedCrashCustomDataWriter> m_crashCustomData;
    std::shared_ptr<RegistrationToken> m_contextChangedToken;
    std::shared_ptr<RegistrationToken> m_exceptionStepsChangedToken;
    std::shared_ptr<RegistrationToken> m_remoteConfigLoadedToken;
};

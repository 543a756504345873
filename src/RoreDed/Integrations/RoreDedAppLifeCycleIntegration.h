#pragma once

#include "RoreDed/Integrations/RoreDedIntegration.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Utils/RoreDedMulticastCallback.h"
#include "RoreDed/Utils/RoreDedValue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Turns the application's lifecycle into events: "Application Installed" or "Application Updated" once per
// process when the build differs from the one seen at the last launch, "Application Opened" when the application
// becomes active and "Application Backgrounded" when it stops being active. The version and build seen last
// live in the application's defaults (RoreDedUserDefaults).
class RoreDedAppLifeCycleIntegration final : public RoreDedIntegration,
                                             public std::enable_shared_from_this<RoreDedAppLifeCycleIntegration> {
public:
    std::string typeName() const override { return "RoreDedAppLifeCycleIntegration"; }
    bool requiresSwizzling() const override { return false; }
    RoreDedIntegrationInstallResult install(const std::shared_ptr<RoreDedSDK>& client) override;
    void uninstall(const RoreDedSDK& client) override;
    void start() override;
    void stop() override;

private:
    void captureAppInstallOrUpdated();
    void captureAppOpened();
    void captureAppBackgrounded();
    std::shared_ptr<RoreDedSDK> client() const;
    bool lifecycleCaptureEnabled(RoreDedSDK& client) const;

    mutable roreded::GatedMutex m_lock; // guards the client and the tokens
    std::weak_ptr<RoreDedSDK> m_roreDed;
    bool m_ownsLifecycleCapture = false;
    std::atomic<bool> m_isFreshAppLaunch{true};
    std::atomic<bool> m_isAppBackgrounded{true};
    std::shared_ptr<RegistrationToken> m_didBecomeActiveToken;
    std::shared_ptr<RegistrationToken> m_didEnterBackgroundToken;
    std::shared_ptr<RegistrationToken> m_didFinishLaunchingToken;
};

#pragma once

#include "RoreDed/Runtime/GatedLock.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class RoreDedSDK;

// Why an integration did not install.
enum class RoreDedIntegrationInstallSkipReason {
    alreadyInstalledElsewhere,
    disabledInRemoteConfig,
    notAvailableOnPlatform,
};

namespace roreded {

// "Already installed to another RoreDedSDK instance" and the like, as the client's diagnostics word it.
std::string_view description(RoreDedIntegrationInstallSkipReason reason);

} // namespace roreded

struct RoreDedIntegrationInstallResult {
    bool installed = true;
    RoreDedIntegrationInstallSkipReason skipReason = RoreDedIntegrationInstallSkipReason::alreadyInstalledElsewhere;

    static RoreDedIntegrationInstallResult success() { return {}; }
    static RoreDedIntegrationInstallResult skipped(RoreDedIntegrationInstallSkipReason reason) { return {false, reason}; }
};

// One per integration type for the whole process: a type is attached to at most one client at a time.
class RoreDedIntegrationInstallState {
public:
    // Marks the type installed; false when it already was.
    bool claim()
    {
        std::lock_guard guard(m_lock);
        if (m_installed)
            return false;
        m_installed = true;
        return true;
    }
    void release()
    {
        std::lock_guard guard(m_lock);
        m_installed = false;
    }

private:
    roreded::GatedMutex m_lock;
    bool m_installed = false;
};

// An optional feature of the client that reacts to platform events. The client installs it after set-up and on
// opt-in and uninstalls it on opt-out and close, always while holding its set-up lock. An integration holds its
// client weakly, and its own callbacks hold it weakly, so nothing calls into an object that is gone.
class RoreDedIntegration {
public:
    virtual ~RoreDedIntegration() = default;

    // The unqualified type name the client's diagnostics show.
    virtual std::string typeName() const = 0;
    // True when it replaces platform methods at run time; the client then installs it only while swizzling is on.
    virtual bool requiresSwizzling() const = 0;
    virtual RoreDedIntegrationInstallResult install(const std::shared_ptr<RoreDedSDK>& client) = 0;
    // Acts only when it is attached to this client or to a client that is gone.
    virtual void uninstall(const RoreDedSDK& client) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

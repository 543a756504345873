#pragma once

#include "RoreDed/Integrations/RoreDedIntegration.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <memory>
#include <mutex>

// The install guard an integration shares with every other instance of its type: at most one client holds the
// type at a time, and the instance remembers that client weakly. An uninstall by another client changes
// nothing; one by the owner, or by anyone once the owner is gone, frees the type.
class RoreDedIntegrationOwnership {
public:
    explicit RoreDedIntegrationOwnership(RoreDedIntegrationInstallState& typeState) : m_typeState(typeState) {}

    // False when the type already belongs to a client; otherwise this instance now belongs to `client`.
    bool claim(const std::shared_ptr<RoreDedSDK>& client)
    {
        if (!m_typeState.claim())
            return false;
        std::lock_guard guard(m_lock);
        m_client = client;
        return true;
    }

    // Whether an uninstall by `client` is to stop this instance's work: it is the owner, or the owner is gone.
    bool isReleasableBy(const RoreDedSDK& client) const
    {
        std::lock_guard guard(m_lock);
        std::shared_ptr<RoreDedSDK> owner = m_client.lock();
        return !owner || owner.get() == &client;
    }

    // Forgets the client and frees the type; call after the work stopped.
    void release()
    {
        {
            std::lock_guard guard(m_lock);
            m_client.reset();
        }
        m_typeState.release();
    }

    std::shared_ptr<RoreDedSDK> client() const
    {
        std::lock_guard guard(m_lock);
        return m_client.lock();
    }

private:
    RoreDedIntegrationInstallState& m_typeState;
    mutable roreded::GatedMutex m_lock;
    std::weak_ptr<RoreDedSDK> m_client;
};

#include "RoreDed/Push/HostProgramDelegate.h"

#include <mutex>

const std::shared_ptr<InterposableObject>& hostProgramDelegate()
{
    // Never destroyed: the client's handlers stay in front of its class for the life of the process.
    static const auto* delegate = new std::shared_ptr<InterposableObject>(
        std::make_shared<InterposableObject>(InterposableClass::make("RoreDedHostProgramDelegate", rootObjectClass())));
    return *delegate;
}

void DelegateSlot::set(const std::shared_ptr<InterposableObject>& delegate)
{
    std::lock_guard guard(m_lock);
    m_delegate = delegate;
}

std::shared_ptr<InterposableObject> DelegateSlot::get() const
{
    std::lock_guard guard(m_lock);
    std::shared_ptr<InterposableObject> set = m_delegate.lock();
    return set ? set : hostProgramDelegate();
}

#include "RoreDed/Runtime/GatedLock.h"

#include "RoreDed/Runtime/ForkGate.h"

namespace roreded {

GatedLock::GatedLock(std::mutex& mutex) : m_entered(ForkGate::enter())
{
    if (m_entered)
        m_lock = std::unique_lock(mutex);
}

GatedLock::~GatedLock()
{
    unlock();
    if (m_entered)
        ForkGate::leave();
}

void GatedLock::unlock()
{
    if (m_lock.owns_lock())
        m_lock.unlock();
}

} // namespace roreded

#include "RoreDed/Utils/RoreDedApplicationInfo.h"
#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <mutex>

namespace {

roreded::GatedMutex s_currentMutex;
RoreDedApplicationInfo s_current;

} // namespace

// Where the client is off in a forked child, a thread of the parent may have held the lock for good.
RoreDedApplicationInfo RoreDedApplicationInfo::current()
{
    ForkGate::Pass pass;
    if (!pass)
        return {};
    std::lock_guard lock(s_currentMutex);
    return s_current;
}

void RoreDedApplicationInfo::setCurrent(RoreDedApplicationInfo info)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::lock_guard lock(s_currentMutex);
    s_current = std::move(info);
}

#include "RoreDed/Utils/RoreDedApplicationInfo.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <mutex>

namespace {

roreded::GatedMutex s_currentMutex;
RoreDedApplicationInfo s_current;

} // namespace

RoreDedApplicationInfo RoreDedApplicationInfo::current()
{
    std::lock_guard lock(s_currentMutex);
    return s_current;
}

void RoreDedApplicationInfo::setCurrent(RoreDedApplicationInfo info)
{
    std::lock_guard lock(s_currentMutex);
    s_current = std::move(info);
}

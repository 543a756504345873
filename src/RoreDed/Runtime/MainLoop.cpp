#include "RoreDed/Runtime/MainLoop.h"

#include "RoreDed/Runtime/ThreadMainLoop.h"
#include "RoreDed/Runtime/GatedLock.h"

#include <mutex>
#include <utility>

namespace roreded {

namespace {

roreded::GatedMutex s_sharedMutex;
std::shared_ptr<MainLoop> s_shared;

} // namespace

std::shared_ptr<MainLoop> MainLoop::shared()
{
    std::lock_guard lock(s_sharedMutex);
    if (!s_shared)
        s_shared = std::make_shared<ThreadMainLoop>();
    return s_shared;
}

void MainLoop::setShared(std::shared_ptr<MainLoop> loop)
{
    std::shared_ptr<MainLoop> previous;
    std::lock_guard lock(s_sharedMutex);
    previous = std::exchange(s_shared, std::move(loop));
}

} // namespace roreded

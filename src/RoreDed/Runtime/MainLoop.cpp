#include "RoreDed/Runtime/MainLoop.h"

#include "RoreDed/Runtime/ForkGate.h"
#include "RoreDed/Runtime/GatedLock.h"
#include "RoreDed/Runtime/ManualMainLoop.h"
#include "RoreDed/Runtime/ThreadMainLoop.h"

#include <mutex>
#include <utility>

namespace roreded {

namespace {

roreded::GatedMutex s_sharedMutex;
std::shared_ptr<MainLoop> s_shared;

// The loop where the client is off in a forked child, whose shared loop a thread of the parent may have been
// replacing: nothing posted to it ever runs.
std::shared_ptr<MainLoop> loopOfAClientThatIsOff()
{
    static const std::shared_ptr<MainLoop> loop = std::make_shared<ManualMainLoop>(std::make_shared<ManualClock>());
    return loop;
}

} // namespace

std::shared_ptr<MainLoop> MainLoop::shared()
{
    ForkGate::Pass pass;
    if (!pass)
        return loopOfAClientThatIsOff();
    std::lock_guard lock(s_sharedMutex);
    if (!s_shared)
        s_shared = std::make_shared<ThreadMainLoop>();
    return s_shared;
}

void MainLoop::setShared(std::shared_ptr<MainLoop> loop)
{
    ForkGate::Pass pass;
    if (!pass)
        return;
    std::shared_ptr<MainLoop> previous;
    std::lock_guard lock(s_sharedMutex);
    previous = std::exchange(s_shared, std::move(loop));
}

} // namespace roreded

// Throws the process's first C++ exception on its main thread while another thread loads the module named by its
// argument, whose constructor, run with the dynamic loader's lock held, throws one of its own meanwhile. Exits 0 when
// both throws completed and the main thread's kept its stack, 1 when it did not; a wait of the two throws on each
// other leaves it hanging.

#include "RoreDed/ErrorTracking/RoreDedThrowSiteStacks.h"

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <stdexcept>
#include <thread>

namespace {
std::atomic<bool> s_loaderLockHeld{false};
}

// Called by the module's constructor.
extern "C" __attribute__((visibility("default"))) void moduleConstructorRuns()
{
    s_loaderLockHeld.store(true);
    // Long enough for the main thread's first throw to be under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    try {
        throw std::runtime_error("thrown while the module loads");
    } catch (const std::runtime_error&) {
    }
}

int main(int argumentCount, char** arguments)
{
    if (argumentCount != 2)
        return 2;
    std::thread loader([module = arguments[1]] { dlopen(module, RTLD_NOW | RTLD_LOCAL); });
    while (!s_loaderLockHeld.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool kept = false;
    try {
        throw std::runtime_error("the process's first");
    } catch (const std::runtime_error&) {
        kept = !throwSiteReturnAddresses(std::current_exception()).empty();
    }
    loader.join();
    return kept ? 0 : 1;
}

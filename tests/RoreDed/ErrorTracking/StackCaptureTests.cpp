// The client walks stacks by the unwind rules it keeps of the frames it met before; wherever it walks, it must give
// the return addresses the C++ runtime's own unwinder gives, on the first walk and on those that use kept rules.

#include "RoreDed/ErrorTracking/RoreDedStackCapture.h"
#include "RoreDed/ErrorTracking/RoreDedUnwindRules.h"

#include <gtest/gtest.h>

#include <alloca.h>
#include <array>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <thread>
#include <unwind.h>
#include <vector>

namespace {

struct Walks {
    std::vector<uint64_t> client;
    std::vector<uint64_t> runtime;
};

// Both walks as recorded, in arrays made beforehand: a walk may run in a signal handler.
struct RecordedWalks {
    std::array<uint64_t, maximumCapturedFrames> client;
    std::array<uint64_t, maximumCapturedFrames> runtime;
    size_t clientCount = 0;
    size_t runtimeCount = 0;
};
RecordedWalks s_recorded;

// A return address of 0 ends a stack, as for the client.
_Unwind_Reason_Code recordFrame(_Unwind_Context* context, void* recorded)
{
    auto* walks = static_cast<RecordedWalks*>(recorded);
    const uint64_t address = _Unwind_GetIP(context);
    if (address == 0 || walks->runtimeCount == walks->runtime.size())
        return _URC_END_OF_STACK;
    walks->runtime[walks->runtimeCount++] = address;
    return _URC_NO_REASON;
}

[[gnu::noinline]] void walkBoth(RecordedWalks& walks)
{
    walks.clientCount = captureReturnAddresses(walks.client);
    walks.runtimeCount = 0;
    _Unwind_Backtrace(recordFrame, &walks);
}

void walkIntoResult()
{
    walkBoth(s_recorded);
}

// The last walks, each without the frames of its own call: the client's starts inside the capture and at
// walkBoth's first call, the runtime's at its second.
Walks lastWalks()
{
    const auto after = [](const auto& addresses, size_t count, size_t skipped) {
        return count > skipped ? std::vector<uint64_t>(addresses.begin() + static_cast<ptrdiff_t>(skipped),
                                                       addresses.begin() + static_cast<ptrdiff_t>(count))
                               : std::vector<uint64_t>{};
    };
    return {after(s_recorded.client, s_recorded.clientCount, 2), after(s_recorded.runtime, s_recorded.runtimeCount, 1)};
}

[[gnu::noinline]] void recurse(int depth, void (*atBottom)())
{
    if (depth > 0)
        recurse(depth - 1, atBottom);
    else
        atBottom();
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] void inVariableFrame(size_t bytes)
{
    // A frame whose size is known only at run time is found from the frame pointer.
    auto* buffer = static_cast<volatile char*>(alloca(bytes));
    buffer[0] = 1;
    walkIntoResult();
    buffer[bytes - 1] = 1;
}

[[gnu::noinline]] void inLargeFrame()
{
    volatile char buffer[100000];
    buffer[0] = 1;
    walkIntoResult();
    buffer[sizeof buffer - 1] = 1;
}

bool s_comparisonWalks = false;

int compareWalkingOnce(const void* left, const void* right)
{
    if (s_comparisonWalks) {
        s_comparisonWalks = false;
        walkIntoResult();
    }
    return *static_cast<const int*>(left) - *static_cast<const int*>(right);
}

void throughTheCLibrary()
{
    int values[] = {3, 1, 2};
    s_comparisonWalks = true;
    qsort(values, 3, sizeof values[0], compareWalkingOnce);
}

void inASignalHandler()
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) { walkIntoResult(); };
    sigaction(SIGUSR1, &action, &previous);
    recurse(3, [] { raise(SIGUSR1); });
    sigaction(SIGUSR1, &previous, nullptr);
}

struct Place {
    const char* name;
    std::function<void()> walk;
};

} // namespace

TEST(StackCapture, GivesTheRuntimeUnwindersAddressesWhereverItWalksFirstAndAgain)
{
    const std::vector<Place> places = {
        {"a deep stack", [] { recurse(40, walkIntoResult); }},
        {"a frame found from its frame pointer", [] { inVariableFrame(3000); }},
        {"a frame of 100 kB", [] { recurse(2, inLargeFrame); }},
        {"through the C library's frames", [] { recurse(2, throughTheCLibrary); }},
        {"a thread's stack down to its first frame", [] { std::thread([] { recurse(5, walkIntoResult); }).join(); }},
        {"across a signal handler's frame", inASignalHandler},
    };
    for (const Place& place : places) {
        for (const char* round : {"first walk", "walk with kept rules"}) {
            s_recorded = {};
            place.walk();
            const Walks walks = lastWalks();
            EXPECT_GE(walks.runtime.size(), 3u) << place.name << ", " << round;
            EXPECT_EQ(walks.client, walks.runtime) << place.name << ", " << round;
        }
    }
}

TEST(StackCapture, OrdinaryFramesAreStepsTheFirstFrameIsOutermostAndASignalsFrameIsLeftToTheRuntime)
{
    const uint64_t unloaded = loadedImagesGeneration();
    std::thread([] { recurse(5, walkIntoResult); }).join();
    const std::vector<uint64_t> threadWalk = lastWalks().runtime;
    ASSERT_GE(threadWalk.size(), 7u);
    for (size_t index = 0; index + 1 < threadWalk.size(); ++index)
        EXPECT_EQ(unwindRuleAt(threadWalk[index], unloaded).kind, UnwindRule::Kind::step) << index;
    EXPECT_EQ(unwindRuleAt(threadWalk.back(), unloaded).kind, UnwindRule::Kind::outermost);

    inASignalHandler();
    size_t unsupported = 0;
    for (const uint64_t address : lastWalks().runtime)
        unsupported += unwindRuleAt(address, unloaded).kind == UnwindRule::Kind::unsupported;
    EXPECT_EQ(unsupported, 1u) << "only the frame the kernel made for the signal";
}

TEST(StackCapture, RulesOfAnUnloadedModuleServeNoCodeLoadedInItsPlace)
{
    using CallThroughFrame = void (*)(void (*)());
    uint64_t returnAddresses[2] = {};
    Walks walks[2];
    const char* modules[] = {STACK_WALK_SMALL_FRAME_MODULE, STACK_WALK_LARGE_FRAME_MODULE};
    for (int index = 0; index < 2; ++index) {
        void* module = dlopen(modules[index], RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        const auto call = reinterpret_cast<CallThroughFrame>(dlsym(module, "callThroughFrame"));
        ASSERT_NE(call, nullptr);
        // The walk's second address is the one the module's function returns to.
        for (int round = 0; round < 2; ++round)
            call(walkIntoResult);
        walks[index] = lastWalks();
        ASSERT_GE(walks[index].runtime.size(), 2u);
        returnAddresses[index] = walks[index].runtime[0];
        dlclose(module);
    }
    ASSERT_EQ(returnAddresses[0], returnAddresses[1])
        << "the second module was loaded elsewhere, or its code differs: nothing to show";
    for (const Walks& walk : walks)
        EXPECT_EQ(walk.client, walk.runtime);
}

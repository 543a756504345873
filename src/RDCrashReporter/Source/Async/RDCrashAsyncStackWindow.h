#pragma once

// A copy of a stretch of a thread's stack, read at once and then serving the small reads of saved registers that
// a walk makes frame after frame: callers' frames lie side by side above, so one read covers many of them.
// RUNS-DURING-CRASH: every function here. The window lives in its user's storage and allocates nothing; a walk
// that may see a stack change between its reads must not use one.

#include "RDCrashReporter/Source/Async/RDCrashAsyncMObject.h"

constexpr std::uint64_t kStackWindowBytes = 4096;

struct rdcrash_async_stack_window {
    rdcrash_async_mobject copy;
    bool filled;
    std::uint8_t buffer[kStackWindowBytes];
};

void rdcrash_async_stack_window_init(rdcrash_async_stack_window* window);

// A memory object that holds [address, + length) of the task's memory: the window itself, copied anew from
// `address` on when it does not hold the range. None when the range cannot be read or is longer than the window.
const rdcrash_async_mobject* rdcrash_async_stack_window_read(rdcrash_async_stack_window* window, rdcrash_task_t task,
                                                             std::uint64_t address, std::uint64_t length);

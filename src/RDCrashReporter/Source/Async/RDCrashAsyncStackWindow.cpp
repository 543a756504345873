/*
 * Serves small stack reads from one 4096-byte copy and refills it from the requested address when
 * the range lies outside it or the task differs. Init must come first, since a read begins by
 * checking `filled`.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncStackWindow.h"

// RUNS-DURING-CRASH: everything in this file.

void rdcrash_async_stack_window_init(rdcrash_async_stack_window* window) {
    window->copy = rdcrash_async_mobject{};
    window->filled = false;
}

const rdcrash_async_mobject* rdcrash_async_stack_window_read(rdcrash_async_stack_window* window, rdcrash_task_t task,
                                                             std::uint64_t address, std::uint64_t length) {
    if (window->filled && rdcrash_async_mobject_task(&window->copy) == task
        && rdcrash_async_mobject_contains(&window->copy, address, length)) {
        return &window->copy;
    }
    if (length > sizeof window->buffer) {
        return nullptr;
    }
    // The stack may end within the window: its readable prefix is kept.
    window->filled = rdcrash_async_mobject_init_in_buffer(&window->copy, task, address, sizeof window->buffer,
                                                          window->buffer, false)
                     == RDCRASH_ERR_NONE;
    // Success alone is not enough: the kept prefix may be shorter than the range asked for. The
    // returned object is the window's own, so a later refill overwrites it.
    if (!window->filled || !rdcrash_async_mobject_contains(&window->copy, address, length)) {
        return nullptr;
    }
    return &window->copy;
}

/*
 * Turns an uncaught exception into a name, a reason and a list of program counters, and hands them
 * to the log writer before aborting. A terminate handler takes no arguments, so installation
 * leaves the writer and image list in globals for it and its stack-walking callback.
 */
#include "RDCrashReporter/Source/Crash/RDCrashUncaughtException.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"
#include "RDCrashReporter/Source/Crash/RDCrashExceptionDescription.h"

#include <cstdlib>
#include <exception>

namespace {

rdcrash_log_writer_t* exceptionWriter = nullptr;
rdcrash_async_image_list* exceptionImages = nullptr;
std::atomic<bool> exceptionIsHandled{false};

struct CallStack {
    std::uint64_t addresses[RDCrashLogWriterMaximumFrames];
    std::size_t count;
};

rdcrash_error_t collectCallStack(rdcrash_async_thread_state* state, void* context) {
    auto* stack = static_cast<CallStack*>(context);
    rdframe_cursor cursor;
    if (rdframe_cursor_init(&cursor, rdcrash_async_task_self(), state, exceptionImages) != RDFRAME_OK) {
        return RDCRASH_ERR_INTERNAL;
    }
    // The count is tested first, so a deeper stack is cut at the array's end, keeping the frames
    // reached first.
    while (stack->count < RDCrashLogWriterMaximumFrames && rdframe_cursor_next(&cursor) == RDFRAME_OK) {
        std::uint64_t pc = 0;
        if (rdframe_cursor_get_reg(&cursor, RDCRASH_REG_PC, &pc) != RDFRAME_OK) {
            break;
        }
        stack->addresses[stack->count++] = pc;
    }
    rdframe_cursor_free(&cursor);
    return RDCRASH_ERR_NONE;
}

[[noreturn]] void terminateHandler() {
    const std::exception_ptr exception = std::current_exception();
    bool expected = false;
    // Without a current exception, as when std::terminate is called directly, nothing is recorded
    // and the flag stays unclaimed.
    if (exception && exceptionIsHandled.compare_exchange_strong(expected, true)) {
        // Taken first, while the thrower's frames are still below this one.
        static CallStack stack;
        stack.count = 0;
        // If the cursor cannot be initialised, the count stays 0 and the exception is still
        // recorded, without addresses.
        rdcrash_async_thread_state_current(collectCallStack, &stack);
        const RDCrashExceptionDescription description = rdcrash_describe_exception(exception);
        rdcrash_log_writer_set_exception(exceptionWriter, description.name.c_str(), description.reason.c_str(),
                                         stack.addresses, stack.count);
    }
    std::abort();
}

} // namespace

void rdcrash_install_uncaught_exception_handler(rdcrash_log_writer_t* writer, rdcrash_async_image_list* images) {
    // Both pointers are stored before the handler that reads them is installed.
    exceptionWriter = writer;
    exceptionImages = images;
    std::set_terminate(terminateHandler);
}

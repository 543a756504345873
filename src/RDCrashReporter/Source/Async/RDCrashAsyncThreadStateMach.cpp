/*
 * Fills a thread state with the general registers of another thread, asking the kernel interface
 * for them in one call and marking them valid only once that call has succeeded.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include "Platform/Mach/Mach.h"

// RUNS-DURING-CRASH: thread_get_state reads the port table under its signal-blocking spin lock.

static_assert(sizeof(rdcrash_async_thread_state{}.regs.x86_64) == x86_THREAD_STATE64_COUNT * sizeof(natural_t),
              "the register block is the kernel's x86 thread state");

rdcrash_error_t rdcrash_async_thread_state_mach_thread_init(rdcrash_async_thread_state* state, std::uint32_t thread) {
    rdcrash_async_thread_state_init(state, RDCRASH_CPU_TYPE_X86_64);
    mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
    if (thread_get_state(thread, x86_THREAD_STATE64, reinterpret_cast<natural_t*>(&state->regs.x86_64), &count) !=
        KERN_SUCCESS) {
        return RDCRASH_ERR_INTERNAL;
    }
    // One bit per register, lowest first: a count of n sets bits 0 to n - 1, as a count of 3 would
    // give 0b111.
    state->valid_regs = (std::uint64_t{1} << rdcrash_async_thread_state_get_reg_count(state)) - 1;
    return RDCRASH_ERR_NONE;
}

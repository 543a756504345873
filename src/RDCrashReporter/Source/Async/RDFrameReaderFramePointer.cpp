/*
 * Steps to the caller along the frame-pointer chain: the word at the frame pointer is taken as the
 * caller's frame pointer, the word above it as the return address. The result holds these two
 * registers and no others. `next` is written after the checks and reads have succeeded, so a
 * failing step leaves it untouched.
 */
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

// RUNS-DURING-CRASH: everything in this file.

rdframe_status_t rdframe_cursor_read_frame_ptr(rdcrash_task_t task, rdcrash_async_image_list*,
                                               const rdframe_stackframe_t* current,
                                               const rdframe_stackframe_t* previous, rdframe_stackframe_t* next) {
    const rdcrash_async_thread_state* state = &current->thread_state;
    if (!rdcrash_async_thread_state_has_reg(state, RDCRASH_REG_FP)) {
        return RDFRAME_BAD_FRAME;
    }
    const std::uint64_t fp = rdcrash_async_thread_state_get_reg(state, RDCRASH_REG_FP);
    // Zero marks the end of the chain, hence no frame rather than a damaged one.
    if (fp == 0) {
        return RDFRAME_NO_FRAME;
    }
    // A chain that runs against the stack's growth is damaged or loops.
    if (previous != nullptr && rdcrash_async_thread_state_has_reg(&previous->thread_state, RDCRASH_REG_FP)) {
        const std::uint64_t previous_fp = rdcrash_async_thread_state_get_reg(&previous->thread_state, RDCRASH_REG_FP);
        const bool down = rdcrash_async_thread_state_get_stack_direction(state) == STACK_DIRECTION_DOWN;
        if ((down && fp < previous_fp) || (!down && fp > previous_fp)) {
            return RDFRAME_BAD_FRAME;
        }
    }
    const std::uint32_t word = rdcrash_async_thread_state_get_greg_size(state);
    std::uint64_t words[2] = {};
    if (word == 8) {
        if (rdcrash_async_task_memcpy(task, fp, 0, words, 16) != RDCRASH_ERR_NONE) {
            return RDFRAME_BAD_FRAME;
        }
    } else {
        // Two 4-byte words are read apart and then widened; read straight into `words`, both would
        // land in words[0].
        std::uint32_t narrow[2] = {};
        if (rdcrash_async_task_memcpy(task, fp, 0, narrow, 8) != RDCRASH_ERR_NONE) {
            return RDFRAME_BAD_FRAME;
        }
        words[0] = narrow[0];
        words[1] = narrow[1];
    }
    rdcrash_async_thread_state_copy(&next->thread_state, state);
    // Without this the callee's register values would pass as the caller's.
    rdcrash_async_thread_state_clear_all_regs(&next->thread_state);
    rdcrash_async_thread_state_set_reg(&next->thread_state, RDCRASH_REG_FP, words[0]);
    rdcrash_async_thread_state_set_reg(&next->thread_state, RDCRASH_REG_PC, words[1]);
    next->pc_is_return_address = true;
    return RDFRAME_OK;
}

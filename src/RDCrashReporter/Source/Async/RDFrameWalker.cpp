/*
 * Walks a thread's stack by keeping the current and the previous frame in a cursor and asking a
 * list of readers for the caller. Setup copies the starting registers; the first step hands out
 * that starting frame, and later steps try the readers in order until one succeeds, then shift the
 * frames. A failing step leaves the registers of both frames as they were. Readers that need the
 * image around a pc can go through rdframe_read_from_image, which holds the image list for reading
 * while they run.
 */
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

#include "RDCrashReporter/Source/Async/RDFrameReaderSupport.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

// Gives the address to look up, which for a return address lies inside the call: 0x401000 yields
// 0x400fff, still in the calling function when the call was its last instruction. Zero is refused
// before the subtraction, which would wrap it to the highest address.
rdframe_status_t lookupPc(const rdframe_stackframe_t* frame, std::uint64_t* pc) {
    if (!rdcrash_async_thread_state_has_reg(&frame->thread_state, RDCRASH_REG_PC)) {
        return RDFRAME_BAD_FRAME;
    }
    const std::uint64_t value = rdcrash_async_thread_state_get_reg(&frame->thread_state, RDCRASH_REG_PC);
    if (value == 0) {
        return RDFRAME_NOT_SUPPORTED;
    }
    *pc = frame->pc_is_return_address ? value - 1 : value;
    return RDFRAME_OK;
}

// Keeps the image list's reading count raised for the length of a scope.
class ImageReading {
public:
    explicit ImageReading(rdcrash_async_image_list* list) : m_list(list) {
        rdcrash_async_image_list_set_reading(m_list, true);
    }
    ~ImageReading() { rdcrash_async_image_list_set_reading(m_list, false); }
    // A copy would lower the count twice for one raise.
    ImageReading(const ImageReading&) = delete;
    ImageReading& operator=(const ImageReading&) = delete;

private:
    rdcrash_async_image_list* m_list;
};

} // namespace

const char* rdframe_strerror(rdframe_status_t status) {
    switch (status) {
    case RDFRAME_OK:
        return "No error";
    case RDFRAME_UNKNOWN:
        return "Unknown error";
    case RDFRAME_NO_FRAME:
        return "No frames are available";
    case RDFRAME_BAD_FRAME:
        return "Corrupted frame";
    case RDFRAME_NOT_SUPPORTED:
        return "Operation not supported";
    case RDFRAME_INVALID_ARGUMENT:
        return "Invalid argument";
    case RDFRAME_INTERNAL_ERROR:
        return "Internal error";
    case RDFRAME_BAD_REGISTER:
        return "Invalid register";
    }
    return "Unhandled error code";
}

rdframe_status_t rdframe_cursor_init(rdframe_cursor* cursor, rdcrash_task_t task,
                                     const rdcrash_async_thread_state* thread_state,
                                     rdcrash_async_image_list* image_list) {
    cursor->task = task;
    cursor->image_list = image_list;
    cursor->depth = 0;
    rdcrash_async_thread_state_copy(&cursor->frame.thread_state, thread_state);
    // The pc is where the thread stands, not a return address, so it is looked up unchanged.
    cursor->frame.pc_is_return_address = false;
    cursor->frame.cache = nullptr;
    cursor->prev_frame = cursor->frame;
    rdcrash_async_stack_window_init(&cursor->cache.stack);
    for (rdframe_walk_cache::cached_cie& cie : cursor->cache.cies) {
        cie.filled = false;
    }
    cursor->cache.next_cie = 0;
    cursor->cache.has_row = false;
    return RDFRAME_OK;
}

rdframe_status_t rdframe_cursor_thread_init(rdframe_cursor* cursor, rdcrash_task_t task, pid_t thread,
                                            const rdcrash_thread_suspension* stopped,
                                            rdcrash_async_image_list* image_list) {
    for (std::uint32_t index = 0; index < stopped->count; ++index) {
        const rdcrash_thread_snapshot& snapshot = stopped->threads[index];
        // A matching thread counts once its ready flag is set; the acquire load comes before the
        // context is read, so that registers published by a release store of the flag are visible
        // here.
        if (snapshot.tid == thread && snapshot.ready.load(std::memory_order_acquire) != 0) {
            rdcrash_async_thread_state state;
            rdcrash_async_thread_state_mcontext_init(&state, &snapshot.context);
            return rdframe_cursor_init(cursor, task, &state, image_list);
        }
    }
    return RDFRAME_INTERNAL_ERROR;
}

rdframe_status_t rdframe_cursor_next(rdframe_cursor* cursor) {
    // Tried in this order at each step; the frame-pointer chain comes last, as it recovers just
    // two registers.
    static const rdframe_cursor_frame_reader_t readers[] = {
        rdframe_cursor_read_compact_unwind,
        rdframe_cursor_read_dwarf_unwind,
        rdframe_cursor_read_frame_ptr,
    };
    return rdframe_cursor_next_with_readers(cursor, readers, sizeof readers / sizeof readers[0]);
}

rdframe_status_t rdframe_cursor_next_with_readers(rdframe_cursor* cursor, const rdframe_cursor_frame_reader_t* readers,
                                                  std::uint32_t reader_count) {
    // Depth 0 means that no frame has been handed out yet: the first call asks no reader and makes
    // the initial state current.
    if (cursor->depth == 0) {
        cursor->depth = 1;
        return RDFRAME_OK;
    }
    // At depth 1 prev_frame is still the copy made at setup, not a real predecessor.
    const rdframe_stackframe_t* previous = cursor->depth == 1 ? nullptr : &cursor->prev_frame;
    // Set at each step rather than once: the cursor may have been copied since.
    cursor->frame.cache = &cursor->cache;
    rdframe_stackframe_t caller;
    // Stands as the result when the list of readers is empty; otherwise the last reader tried
    // decides.
    rdframe_status_t status = RDFRAME_INVALID_ARGUMENT;
    for (std::uint32_t index = 0; index < reader_count; index++) {
        status = readers[index](cursor->task, cursor->image_list, &cursor->frame, previous, &caller);
        if (status == RDFRAME_OK) {
            break;
        }
    }
    if (status != RDFRAME_OK) {
        return status;
    }
    // A return address in the first page is no return address: the stack has ended.
    if (!rdcrash_async_thread_state_has_reg(&caller.thread_state, RDCRASH_REG_PC)
        || rdcrash_async_thread_state_get_reg(&caller.thread_state, RDCRASH_REG_PC) <= rdcrash_async_page_size()) {
        // The cursor stays on the last good frame. With 4096-byte pages a pc of 4096 still ends
        // the walk here, 4097 does not.
        return RDFRAME_NO_FRAME;
    }
    // The current frame must be saved before the caller's overwrites it.
    cursor->prev_frame = cursor->frame;
    cursor->frame = caller;
    cursor->depth++;
    return RDFRAME_OK;
}

rdframe_status_t rdframe_cursor_get_reg(const rdframe_cursor* cursor, std::uint32_t index, std::uint64_t* value) {
    if (!rdcrash_async_thread_state_has_reg(&cursor->frame.thread_state, index)) {
        return RDFRAME_NOT_SUPPORTED;
    }
    *value = rdcrash_async_thread_state_get_reg(&cursor->frame.thread_state, index);
    return RDFRAME_OK;
}

const char* rdframe_cursor_get_regname(const rdframe_cursor* cursor, std::uint32_t index) {
    return rdcrash_async_thread_state_get_reg_name(&cursor->frame.thread_state, index);
}

std::uint32_t rdframe_cursor_get_regcount(const rdframe_cursor* cursor) {
    return rdcrash_async_thread_state_get_reg_count(&cursor->frame.thread_state);
}

void rdframe_cursor_free(rdframe_cursor* cursor) {
    cursor->image_list = nullptr;
}

rdframe_status_t rdframe_read_from_image(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                         const rdframe_stackframe_t* current, rdframe_stackframe_t* next,
                                         rdframe_image_reader_t read) {
    // Raised before the lookup and lowered after `read` has returned, on the early returns too, so
    // that `image` is used only while the list is held.
    ImageReading reading(image_list);
    std::uint64_t pc = 0;
    const rdframe_status_t status = lookupPc(current, &pc);
    if (status != RDFRAME_OK) {
        return status;
    }
    const rdcrash_async_image* image = rdcrash_async_image_containing_address(image_list, pc);
    return image == nullptr ? RDFRAME_NOT_SUPPORTED : read(task, image, pc, current, next);
}

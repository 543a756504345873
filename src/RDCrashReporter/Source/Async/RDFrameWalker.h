#pragma once

// The frame walker: turns a thread's registers into its call stack one frame at a time. Each step asks the frame
// readers in order (compact unwind information, DWARF call-frame information, the frame-pointer chain) for the
// caller's registers and decides when the stack has ended. The cursor lives on the caller's stack, has no depth
// limit (its user bounds the frames) and allocates nothing.
// RUNS-DURING-CRASH: every function here. Use: rdframe_cursor_init (or rdframe_cursor_thread_init),
// rdframe_cursor_next once to reach the first frame (the initial state itself), read its registers,
// rdframe_cursor_next for each further frame until it returns anything but RDFRAME_OK, then rdframe_cursor_free.

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfCFAState.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include <cstdint>
#include <sys/types.h>

struct rdcrash_thread_suspension;

enum rdframe_status_t : std::uint32_t {
    RDFRAME_OK = 0,
    RDFRAME_UNKNOWN = 1,
    RDFRAME_NO_FRAME = 2,
    RDFRAME_BAD_FRAME = 3,
    RDFRAME_NOT_SUPPORTED = 4,
    RDFRAME_INVALID_ARGUMENT = 5,
    RDFRAME_INTERNAL_ERROR = 6,
    RDFRAME_BAD_REGISTER = 7,
};

const char* rdframe_strerror(rdframe_status_t status);

struct rdframe_walk_cache;

struct rdframe_stackframe_t {
    rdcrash_async_thread_state thread_state;
    // True when "pc" is a return address, so that its call may be the last instruction of the calling function:
    // the readers look it up one byte earlier. False for the first frame and for the frame a signal interrupted.
    bool pc_is_return_address;
    // What the walk keeps between its steps; the cursor sets it on the frame it steps from, none elsewhere.
    rdframe_walk_cache* cache = nullptr;
};

// Work that frames read one after another share: the stretch of stack their saved registers were last read from,
// the CIEs last parsed (most frames of a stack share a few) and the row last evaluated (recursion repeats it frame
// after frame). The stack stands still while it is walked (the thread is stopped, or the walk runs above its own
// frames).
constexpr std::uint32_t kWalkCachedCies = 8;

struct rdframe_walk_cache {
    rdcrash_async_stack_window stack;
    // CIEs by where they lie in the task and the base address of the memory object their offsets count from;
    // a stack alternates between a few images, each with its few CIEs. Replaced in turn.
    struct cached_cie {
        bool filled;
        std::uint64_t address;
        std::uint64_t base;
        rdcrash_async_dwarf_cie_info info;
    } cies[kWalkCachedCies];
    std::uint32_t next_cie;
    // The row of a 64-bit image, for the pc it was looked up at.
    bool has_row;
    std::uint64_t row_pc;
    const rdcrash_async_byteorder* row_byteorder;
    rdcrash_async_dwarf_cie_info row_cie;
    rdcrash::async::dwarf_cfa_state<std::uint64_t> row;
};

struct rdframe_cursor {
    rdcrash_task_t task;
    rdcrash_async_image_list* image_list;
    std::uint32_t depth;
    rdframe_stackframe_t prev_frame;
    rdframe_stackframe_t frame;
    rdframe_walk_cache cache;
};

// A frame reader computes the caller's frame from the current one; `previous` is none for the first frame.
typedef rdframe_status_t (*rdframe_cursor_frame_reader_t)(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                                          const rdframe_stackframe_t* current,
                                                          const rdframe_stackframe_t* previous,
                                                          rdframe_stackframe_t* next);

rdframe_status_t rdframe_cursor_read_compact_unwind(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                                    const rdframe_stackframe_t* current,
                                                    const rdframe_stackframe_t* previous, rdframe_stackframe_t* next);
rdframe_status_t rdframe_cursor_read_dwarf_unwind(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                                  const rdframe_stackframe_t* current,
                                                  const rdframe_stackframe_t* previous, rdframe_stackframe_t* next);
rdframe_status_t rdframe_cursor_read_frame_ptr(rdcrash_task_t task, rdcrash_async_image_list* image_list,
                                               const rdframe_stackframe_t* current,
                                               const rdframe_stackframe_t* previous, rdframe_stackframe_t* next);

// The state is copied as the first frame; the image list is read (never owned) while stepping.
rdframe_status_t rdframe_cursor_init(rdframe_cursor* cursor, rdcrash_task_t task,
                                     const rdcrash_async_thread_state* thread_state,
                                     rdcrash_async_image_list* image_list);
// A cursor at the registers of another thread of this task, as the stop of the other threads (`stopped`, held by
// the caller until the walk ends) collected them: the way this system reads a live thread's registers.
// RDFRAME_INTERNAL_ERROR when they cannot be read: the thread is not among the stopped ones, or did not answer.
rdframe_status_t rdframe_cursor_thread_init(rdframe_cursor* cursor, rdcrash_task_t task, pid_t thread,
                                            const rdcrash_thread_suspension* stopped,
                                            rdcrash_async_image_list* image_list);
rdframe_status_t rdframe_cursor_next(rdframe_cursor* cursor);
rdframe_status_t rdframe_cursor_next_with_readers(rdframe_cursor* cursor, const rdframe_cursor_frame_reader_t* readers,
                                                  std::uint32_t reader_count);
// RDFRAME_NOT_SUPPORTED when the current frame lacks the register.
rdframe_status_t rdframe_cursor_get_reg(const rdframe_cursor* cursor, std::uint32_t index, std::uint64_t* value);
const char* rdframe_cursor_get_regname(const rdframe_cursor* cursor, std::uint32_t index);
std::uint32_t rdframe_cursor_get_regcount(const rdframe_cursor* cursor);
void rdframe_cursor_free(rdframe_cursor* cursor);

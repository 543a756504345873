#pragma once
// The thread and stack-frame messages of a report. RUNS-DURING-CRASH: each routine writes to the file or, given
// none, only measures; the frames are walked on the stack each time.
#include "RDCrashReporter/Source/Async/RDCrashAsyncFile.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include <cstddef>
#include <cstdint>

struct rdcrash_log_thread {
    std::uint32_t number;
    bool crashed;
    // The thread's registers; none when they could not be collected.
    const rdcrash_async_thread_state* state;
};

std::size_t rdcrash_log_write_thread(rdcrash_async_file* file, std::uint32_t symbol_strategy,
                                     rdcrash_async_image_list* image_list, rdcrash_async_objc_cache* cache,
                                     const rdcrash_log_thread* thread);

// One stack frame: its pc and, when the strategy allows and a symbol is found, the symbol's name and start. A return
// address is named by the byte before it, the call's: a call may be the last instruction of its function.
std::size_t rdcrash_log_write_stack_frame(rdcrash_async_file* file, std::uint32_t symbol_strategy,
                                          rdcrash_async_image_list* image_list, rdcrash_async_objc_cache* cache,
                                          std::uint64_t pc, bool pc_is_return_address);

// Announce the addresses a thread's frames, or one frame, will be named by (see rdcrash_async_announce_symbol), so
// that the images named from their files read each table once for all of them.
void rdcrash_log_announce_thread(std::uint32_t symbol_strategy, rdcrash_async_image_list* image_list,
                                 const rdcrash_async_thread_state* state);
void rdcrash_log_announce_stack_frame(std::uint32_t symbol_strategy, rdcrash_async_image_list* image_list,
                                      std::uint64_t pc, bool pc_is_return_address);

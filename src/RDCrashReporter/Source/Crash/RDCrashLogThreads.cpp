/*
 * Turns a thread's register state into the thread and frame messages of a report by walking its
 * stack with a frame cursor. The write routines return the byte size of what they pack, so a pass
 * with a null file yields the length that must precede a nested message. The announce routines
 * make the same walk with the same address adjustment but pack nothing; run ahead of the writes,
 * they hand over the addresses that will be looked up. The image list is marked as being read
 * around each symbol lookup.
 */
#include "RDCrashReporter/Source/Crash/RDCrashLogThreads.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"
#include "RDCrashReporter/Source/Crash/RDCrashLogFields.h"
#include "RDCrashReporter/Source/Crash/RDCrashLogWriter.h"

namespace {

struct SymbolWrite {
    rdcrash_async_file* file;
    std::size_t size;
};

// Callback of the symbol lookup. It sets the size instead of adding to it, so the caller gets the
// length of this one symbol's body, without tag or length prefix.
void writeSymbol(std::uint64_t address, const char* name, void* context) {
    auto* symbol = static_cast<SymbolWrite*>(context);
    symbol->size = rdcrash_pack_string(symbol->file, 1, name) + rdcrash_pack_uint64(symbol->file, 2, address);
}

// The address a frame is named by.
std::uint64_t namedAddress(std::uint64_t pc, bool pc_is_return_address) {
    // A return address of 0x401000 is looked up as 0x400fff, while a pc of 0 stays 0 because
    // subtracting would wrap to the highest address.
    return pc_is_return_address && pc != 0 ? pc - 1 : pc;
}

// Calls `visit` with the pc of each frame from the cursor's current one on, up to the report's limit.
template <typename Visit>
void forEachFrame(rdframe_cursor* cursor, Visit visit) {
    // The limit also ends the walk on a damaged stack whose frames loop.
    for (std::uint32_t frame = 0; frame < RDCrashLogWriterMaximumFrames; ++frame) {
        std::uint64_t pc = 0;
        if (rdframe_cursor_get_reg(cursor, RDCRASH_REG_PC, &pc) != RDFRAME_OK) {
            break;
        }
        // The current frame is visited before stepping, so the cursor must already stand on a
        // frame when the walk starts.
        visit(pc, cursor->frame.pc_is_return_address);
        if (rdframe_cursor_next(cursor) != RDFRAME_OK) {
            break;
        }
    }
}

} // namespace

std::size_t rdcrash_log_write_stack_frame(rdcrash_async_file* file, std::uint32_t symbol_strategy,
                                          rdcrash_async_image_list* image_list, rdcrash_async_objc_cache* cache,
                                          std::uint64_t pc, bool pc_is_return_address) {
    std::size_t size = rdcrash_pack_uint64(file, 3, pc);
    if (symbol_strategy == RDCRASH_ASYNC_SYMBOL_STRATEGY_NONE) {
        return size;
    }
    const std::uint64_t named = namedAddress(pc, pc_is_return_address);
    rdcrash_async_image_list_set_reading(image_list, true);
    if (const rdcrash_async_image* image = rdcrash_async_image_containing_address(image_list, named)) {
        SymbolWrite measured{nullptr, 0};
        // Measuring pass: the length prefix goes out ahead of the body, so the size must be known
        // first. When no symbol is found, the frame keeps only its pc.
        if (rdcrash_async_find_symbol(image, symbol_strategy, cache, named, writeSymbol, &measured) ==
            RDCRASH_ERR_NONE) {
            const auto length = static_cast<std::uint32_t>(measured.size);
            // A 20-byte body adds 22 bytes: one for the tag, one for the length, then the body
            // itself.
            size += rdcrash_writer_pack(file, 6, PROTOBUF_C_TYPE_MESSAGE, &length) + length;
            if (file != nullptr) {
                SymbolWrite written{file, 0};
                // This lookup must find the same symbol as the measuring one, since its length is
                // already in the file.
                rdcrash_async_find_symbol(image, symbol_strategy, cache, named, writeSymbol, &written);
            }
        }
    }
    rdcrash_async_image_list_set_reading(image_list, false);
    return size;
}

std::size_t rdcrash_log_write_thread(rdcrash_async_file* file, std::uint32_t symbol_strategy,
                                     rdcrash_async_image_list* image_list, rdcrash_async_objc_cache* cache,
                                     const rdcrash_log_thread* thread) {
    std::size_t size = rdcrash_pack_uint32(file, 1, thread->number) + rdcrash_pack_bool(file, 3, thread->crashed);
    if (thread->state == nullptr) {
        return size;
    }
    rdframe_cursor cursor;
    if (rdframe_cursor_init(&cursor, rdcrash_async_task_self(), thread->state, image_list) != RDFRAME_OK) {
        return size;
    }
    // The first step puts the cursor on the innermost frame.
    if (rdframe_cursor_next(&cursor) == RDFRAME_OK) {
        if (thread->crashed) {
            // Registers must be read before the frame walk, which moves the cursor on to the
            // callers.
            for (std::uint32_t index = 0; index < rdframe_cursor_get_regcount(&cursor); ++index) {
                std::uint64_t value = 0;
                if (rdframe_cursor_get_reg(&cursor, index, &value) != RDFRAME_OK) {
                    // An unreadable register is still listed, with value 0.
                    value = 0;
                }
                size += rdcrash_pack_message(file, 4, [&](rdcrash_async_file* out) {
                    return rdcrash_pack_string(out, 1, rdframe_cursor_get_regname(&cursor, index)) +
                           rdcrash_pack_uint64(out, 2, value);
                });
            }
        }
        forEachFrame(&cursor, [&](std::uint64_t pc, bool pc_is_return_address) {
            size += rdcrash_pack_message(file, 2, [&](rdcrash_async_file* out) {
                return rdcrash_log_write_stack_frame(out, symbol_strategy, image_list, cache, pc,
                                                     pc_is_return_address);
            });
        });
    }
    rdframe_cursor_free(&cursor);
    return size;
}

void rdcrash_log_announce_stack_frame(std::uint32_t symbol_strategy, rdcrash_async_image_list* image_list,
                                      std::uint64_t pc, bool pc_is_return_address) {
    // Must match the address the write looks up, or the announcement would be for another one.
    const std::uint64_t named = namedAddress(pc, pc_is_return_address);
    rdcrash_async_image_list_set_reading(image_list, true);
    if (const rdcrash_async_image* image = rdcrash_async_image_containing_address(image_list, named)) {
        rdcrash_async_announce_symbol(image, symbol_strategy, named);
    }
    rdcrash_async_image_list_set_reading(image_list, false);
}

void rdcrash_log_announce_thread(std::uint32_t symbol_strategy, rdcrash_async_image_list* image_list,
                                 const rdcrash_async_thread_state* state) {
    rdframe_cursor cursor;
    if (state == nullptr || rdframe_cursor_init(&cursor, rdcrash_async_task_self(), state, image_list) != RDFRAME_OK) {
        return;
    }
    if (rdframe_cursor_next(&cursor) == RDFRAME_OK) {
        forEachFrame(&cursor, [&](std::uint64_t pc, bool pc_is_return_address) {
            rdcrash_log_announce_stack_frame(symbol_strategy, image_list, pc, pc_is_return_address);
        });
    }
    rdframe_cursor_free(&cursor);
}

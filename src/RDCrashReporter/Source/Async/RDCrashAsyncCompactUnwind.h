#pragma once

// The reader of a Mach-O image's __unwind_info section: finds the 32-bit compact encoding that covers an address
// (first-level index, then a regular or compressed second-level page), decodes it into an entry, and applies the
// entry to a thread state to produce the caller's registers. Encodings that defer to DWARF are decoded but not
// applied; the frame walker's DWARF reader handles those frames. Every read goes through the section's memory
// object or a fault-proof task read. RUNS-DURING-CRASH: every function here; nothing is allocated.

#include "RDCrashReporter/Source/Async/RDCrashAsyncMObject.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include <cstdint>

struct rdcrash_async_cfe_reader {
    const rdcrash_async_mobject* mobj;
    std::int32_t cpu_type;
    struct {
        std::uint32_t version;
        std::uint32_t common_encodings_offset;
        std::uint32_t common_encodings_count;
        std::uint32_t personality_offset;
        std::uint32_t personality_count;
        std::uint32_t index_offset;
        std::uint32_t index_count;
    } header;
    const rdcrash_async_byteorder* byteorder;
};

enum rdcrash_async_cfe_entry_type_t : std::uint32_t {
    CFE_ENTRY_FRAME = 1,
    CFE_ENTRY_FRAMELESS_IMMEDIATE = 2,
    CFE_ENTRY_FRAMELESS_INDIRECT = 3,
    CFE_ENTRY_DWARF = 4,
    CFE_ENTRY_NONE = 5,
};

// A saved-register slot whose register is not restored, or a return address kept on the stack.
constexpr std::uint32_t CFE_NO_REGISTER = 0x7FFFFFFF;
constexpr std::uint32_t CFE_SAVED_REGISTER_MAX = 10;

struct rdcrash_async_cfe_entry {
    rdcrash_async_cfe_entry_type_t type;
    std::int32_t cpu_type;
    // Frame: offset of the saved registers from the frame pointer. Frameless: the stack size (immediate) or the
    // offset of the stack-size operand inside the function (indirect). DWARF: the FDE's offset in __eh_frame.
    std::int64_t stack_offset;
    std::uint32_t stack_adjust;
    std::uint32_t return_address_register;
    std::uint32_t register_count;
    // Thread-state register indices in the order of their stack slots from the lowest address.
    std::uint32_t register_list[CFE_SAVED_REGISTER_MAX];
};

rdcrash_error_t rdcrash_async_cfe_reader_init(rdcrash_async_cfe_reader* reader, const rdcrash_async_mobject* mobj,
                                              std::int32_t cpu_type);
// `pc` is relative to the image's Mach header.
rdcrash_error_t rdcrash_async_cfe_reader_find_pc(const rdcrash_async_cfe_reader* reader, std::uint64_t pc,
                                                 std::uint64_t* function_offset, std::uint32_t* encoding);
void rdcrash_async_cfe_reader_free(rdcrash_async_cfe_reader* reader);

rdcrash_error_t rdcrash_async_cfe_entry_init(rdcrash_async_cfe_entry* entry, std::int32_t cpu_type,
                                             std::uint32_t encoding);
rdcrash_async_cfe_entry_type_t rdcrash_async_cfe_entry_type(const rdcrash_async_cfe_entry* entry);
std::int64_t rdcrash_async_cfe_entry_stack_offset(const rdcrash_async_cfe_entry* entry);
std::uint32_t rdcrash_async_cfe_entry_stack_adjustment(const rdcrash_async_cfe_entry* entry);
std::uint32_t rdcrash_async_cfe_entry_return_address_register(const rdcrash_async_cfe_entry* entry);
std::uint32_t rdcrash_async_cfe_entry_register_count(const rdcrash_async_cfe_entry* entry);
void rdcrash_async_cfe_entry_register_list(const rdcrash_async_cfe_entry* entry, std::uint32_t* destination);
rdcrash_error_t rdcrash_async_cfe_entry_apply(rdcrash_task_t task, std::uint64_t function_address,
                                              const rdcrash_async_thread_state* current,
                                              const rdcrash_async_cfe_entry* entry,
                                              rdcrash_async_thread_state* caller);
void rdcrash_async_cfe_entry_free(rdcrash_async_cfe_entry* entry);

// The x86 frameless encodings' register permutation: `count` (0 to 6) register numbers from 1 to 6.
rdcrash_error_t rdcrash_async_cfe_register_decode(std::uint32_t permutation, std::uint32_t count,
                                                  std::uint32_t* registers);
std::uint32_t rdcrash_async_cfe_register_encode(const std::uint32_t* registers, std::uint32_t count);

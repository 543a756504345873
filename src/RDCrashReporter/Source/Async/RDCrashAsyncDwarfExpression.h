#pragma once

// A bounded cursor over a block of DWARF instructions or expression bytes, and the DWARF expression stack machine
// that call-frame rows may contain. The machine's stack lives on the native stack; every expression runs under an
// operation budget, so a damaged block ends with an error instead of looping. Each template exists for a 32-bit
// and a 64-bit machine word. RUNS-DURING-CRASH: every function here.

#include "RDCrashReporter/Source/Async/RDCrashAsyncMObject.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include <cstdint>

namespace rdcrash::async {

class dwarf_opstream {
public:
    // The block [base + offset, + length) must lie wholly in the memory object.
    rdcrash_error_t init(const rdcrash_async_mobject* mobj, const rdcrash_async_byteorder* byteorder,
                         std::uint64_t base_address, std::int64_t offset, std::uint64_t length);

    // Reads a value of 1, 2, 4 or 8 bytes in the block's byte order; false when it does not fit.
    template <typename Value>
    bool read_intU(Value* result);
    bool read_uleb128(std::uint64_t* result);
    bool read_sleb128(std::int64_t* result);
    // Moves by `distance` bytes; the new position must lie within the block, its end included.
    bool skip(std::int64_t distance);

    bool at_end() const { return m_position >= m_end; }
    // Offset of the position from the block's start.
    std::uint64_t position() const { return m_position - m_start; }
    std::uint64_t length() const { return m_end - m_start; }
    // Task address of the position.
    std::uint64_t task_address() const { return m_task_start + position(); }

private:
    std::uintptr_t m_position = 0;
    std::uint64_t m_task_start = 0;
    std::uint64_t m_task_end = 0;
    std::uintptr_t m_start = 0;
    std::uintptr_t m_end = 0;
    const rdcrash_async_byteorder* m_byteorder = nullptr;
};

// Operations any one expression may run; far beyond what real unwinding expressions need.
constexpr std::uint32_t DWARF_EXPRESSION_OPERATION_BUDGET = 10000;

// Runs the expression [base + offset, + length) of `mobj` after pushing `initial` (pushed in order); the result is
// the top of the stack.
template <typename machine_ptr>
rdcrash_error_t rdcrash_async_dwarf_expression_eval(const rdcrash_async_mobject* mobj, rdcrash_task_t task,
                                                    const rdcrash_async_thread_state* state,
                                                    const rdcrash_async_byteorder* byteorder,
                                                    std::uint64_t base_address, std::int64_t offset,
                                                    std::uint64_t length, const machine_ptr* initial,
                                                    std::uint32_t initial_count, machine_ptr* result);

} // namespace rdcrash::async

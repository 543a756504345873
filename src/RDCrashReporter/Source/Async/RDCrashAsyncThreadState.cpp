/*
 * Lets unwinders treat three processors' registers alike, by an index into a constant table chosen
 * from the state's flavor. A row gives the byte offset and width at which the value is read or
 * written in the raw register block, and its position is also the register's bit in valid_regs. A
 * state must therefore be given its flavor by one of the two init functions, or copied from a
 * state that has one, before its registers are used. Setting a register marks it valid, while
 * clearing only drops bits and leaves the stored value in place.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <cstddef>

// RUNS-DURING-CRASH: everything in this file.

namespace {

// Marks a row without a DWARF number, which makes the register-to-DWARF mapping return false. Zero
// could not serve, since it is the number of x0, r0 and rax.
constexpr std::uint64_t kNoDwarf = UINT64_MAX;

// One table row. The offset and size must match the field of the same register in the header's
// union, because values are reached by raw byte copies and not through the fields.
struct RegisterInfo {
    const char* name;
    std::uint16_t offset;  // in the register block's union
    std::uint8_t size;     // 8 or 4
    bool calleeSaved;
    bool authenticated;    // ARM64 registers that may carry pointer-authentication bits
    std::uint64_t dwarf;
};

// The count is the number of rows, not the block size that regs.count holds: 18 rows against 42
// words for x86-64.
struct Layout {
    const RegisterInfo* registers;
    std::uint32_t count;
};

// Rows for x0 to x28, whose number gives both offset and DWARF number. ARM64_X(19) yields "x19" at
// byte 152, callee-saved, DWARF 19, and it sits at index 22 because three rows come before x0.
#define ARM64_X(n) {"x" #n, 8 * (n), 8, (n) >= 19, false, (n)}
constexpr RegisterInfo kArm64[] = {
    {"pc", 8 * 32, 8, false, true, kNoDwarf},
    {"fp", 8 * 29, 8, true, true, 29},
    {"sp", 8 * 31, 8, false, true, 31},
    ARM64_X(0), ARM64_X(1), ARM64_X(2), ARM64_X(3), ARM64_X(4), ARM64_X(5), ARM64_X(6), ARM64_X(7), ARM64_X(8),
    ARM64_X(9), ARM64_X(10), ARM64_X(11), ARM64_X(12), ARM64_X(13), ARM64_X(14), ARM64_X(15), ARM64_X(16),
    ARM64_X(17), ARM64_X(18), ARM64_X(19), ARM64_X(20), ARM64_X(21), ARM64_X(22), ARM64_X(23), ARM64_X(24),
    ARM64_X(25), ARM64_X(26), ARM64_X(27), ARM64_X(28),
    {"lr", 8 * 30, 8, false, true, 30},
    {"cpsr", 8 * 33, 4, false, false, kNoDwarf},
};
#undef ARM64_X

// The frame pointer at index 1 is r7 here, so r7 is missing from the run of numbered registers
// further down and r11 is an ordinary callee-saved register.
constexpr RegisterInfo kArm32[] = {
    {"pc", 4 * 15, 4, false, false, 15}, {"r7", 4 * 7, 4, true, false, 7},   {"sp", 4 * 13, 4, false, false, 13},
    {"r0", 4 * 0, 4, false, false, 0},   {"r1", 4 * 1, 4, false, false, 1},   {"r2", 4 * 2, 4, false, false, 2},
    {"r3", 4 * 3, 4, false, false, 3},   {"r4", 4 * 4, 4, true, false, 4},    {"r5", 4 * 5, 4, true, false, 5},
    {"r6", 4 * 6, 4, true, false, 6},    {"r8", 4 * 8, 4, true, false, 8},    {"r9", 4 * 9, 4, false, false, 9},
    {"r10", 4 * 10, 4, true, false, 10}, {"r11", 4 * 11, 4, true, false, 11}, {"r12", 4 * 12, 4, false, false, 12},
    {"lr", 4 * 14, 4, false, false, 14}, {"cpsr", 4 * 16, 4, false, false, kNoDwarf},
};

// Offsets follow the kernel's x86 thread-state order: rax rbx rcx rdx rdi rsi rbp rsp r8-r15 rip rflags.
constexpr RegisterInfo kX86_64[] = {
    {"rip", 8 * 16, 8, false, false, 16}, {"rbp", 8 * 6, 8, true, false, 6},   {"rsp", 8 * 7, 8, false, false, 7},
    {"rax", 8 * 0, 8, false, false, 0},   {"rbx", 8 * 1, 8, true, false, 3},   {"rcx", 8 * 2, 8, false, false, 2},
    {"rdx", 8 * 3, 8, false, false, 1},   {"rdi", 8 * 4, 8, false, false, 5},  {"rsi", 8 * 5, 8, false, false, 4},
    {"r8", 8 * 8, 8, false, false, 8},    {"r9", 8 * 9, 8, false, false, 9},   {"r10", 8 * 10, 8, false, false, 10},
    {"r11", 8 * 11, 8, false, false, 11}, {"r12", 8 * 12, 8, true, false, 12}, {"r13", 8 * 13, 8, true, false, 13},
    {"r14", 8 * 14, 8, true, false, 14},  {"r15", 8 * 15, 8, true, false, 15}, {"rflags", 8 * 17, 8, false, false, kNoDwarf},
};

// Any flavor other than the two ARM ones selects the x86-64 table, including the zero of a state
// that was only cleared.
Layout layoutOf(const rdcrash_async_thread_state* state) {
    switch (state->regs.flavor) {
    case RDCRASH_ARM_THREAD_STATE64:
        return {kArm64, sizeof kArm64 / sizeof kArm64[0]};
    case RDCRASH_ARM_THREAD_STATE32:
        return {kArm32, sizeof kArm32 / sizeof kArm32[0]};
    default:
        return {kX86_64, sizeof kX86_64 / sizeof kX86_64[0]};
    }
}

// The members of the union share one address, so the x86_64 member gives the start of the block
// for the ARM layouts too.
unsigned char* registerBlock(rdcrash_async_thread_state* state) {
    return reinterpret_cast<unsigned char*>(&state->regs.x86_64);
}

const unsigned char* registerBlock(const rdcrash_async_thread_state* state) {
    return reinterpret_cast<const unsigned char*>(&state->regs.x86_64);
}

// Zeroing the whole state also empties valid_regs, so every register starts invalid. The count is
// the block's size in 32-bit words: 21 eight-byte fields make 42 for x86-64, and ARM64 has 33 of
// them plus cpsr and its padding, which makes 68.
void initLayout(rdcrash_async_thread_state* state, std::uint32_t flavor, std::uint32_t count, std::uint32_t size) {
    rdcrash_async_memset(state, 0, sizeof *state);
    state->stack_direction = STACK_DIRECTION_DOWN;
    state->greg_size = size;
    state->regs.flavor = flavor;
    state->regs.count = count;
}

// The low 36 bits, so a stored 0xABCD000100004000 reads back as 0x100004000.
constexpr std::uint64_t kAuthenticationMask = (std::uint64_t{1} << 36) - 1;

} // namespace

// An unsupported type, 32-bit x86 among them, returns before anything is written to the state.
rdcrash_error_t rdcrash_async_thread_state_init(rdcrash_async_thread_state* state, std::int32_t cpu_type) {
    switch (cpu_type) {
    case RDCRASH_CPU_TYPE_ARM64:
        initLayout(state, RDCRASH_ARM_THREAD_STATE64, 68, 8);
        return RDCRASH_ERR_NONE;
    case RDCRASH_CPU_TYPE_ARM:
        initLayout(state, RDCRASH_ARM_THREAD_STATE32, 17, 4);
        return RDCRASH_ERR_NONE;
    case RDCRASH_CPU_TYPE_X86_64:
        initLayout(state, RDCRASH_X86_THREAD_STATE64, 42, 8);
        return RDCRASH_ERR_NONE;
    default:
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
}

// Copies register by register because the context's array is ordered differently from the block.
// The fields cs, fs and gs stay zero and have no table row, so they cannot be reached by index.
void rdcrash_async_thread_state_mcontext_init(rdcrash_async_thread_state* state, const ucontext_t* context) {
    initLayout(state, RDCRASH_X86_THREAD_STATE64, 42, 8);
    const greg_t* gregs = context->uc_mcontext.gregs;
    auto& regs = state->regs.x86_64;
    regs.rax = static_cast<std::uint64_t>(gregs[REG_RAX]);
    regs.rbx = static_cast<std::uint64_t>(gregs[REG_RBX]);
    regs.rcx = static_cast<std::uint64_t>(gregs[REG_RCX]);
    regs.rdx = static_cast<std::uint64_t>(gregs[REG_RDX]);
    regs.rdi = static_cast<std::uint64_t>(gregs[REG_RDI]);
    regs.rsi = static_cast<std::uint64_t>(gregs[REG_RSI]);
    regs.rbp = static_cast<std::uint64_t>(gregs[REG_RBP]);
    regs.rsp = static_cast<std::uint64_t>(gregs[REG_RSP]);
    regs.r8 = static_cast<std::uint64_t>(gregs[REG_R8]);
    regs.r9 = static_cast<std::uint64_t>(gregs[REG_R9]);
    regs.r10 = static_cast<std::uint64_t>(gregs[REG_R10]);
    regs.r11 = static_cast<std::uint64_t>(gregs[REG_R11]);
    regs.r12 = static_cast<std::uint64_t>(gregs[REG_R12]);
    regs.r13 = static_cast<std::uint64_t>(gregs[REG_R13]);
    regs.r14 = static_cast<std::uint64_t>(gregs[REG_R14]);
    regs.r15 = static_cast<std::uint64_t>(gregs[REG_R15]);
    regs.rip = static_cast<std::uint64_t>(gregs[REG_RIP]);
    regs.rflags = static_cast<std::uint64_t>(gregs[REG_EFL]);
    // One bit for each row: 18 registers give 0x3FFFF. This needs the flavor set above, and a
    // table must stay below 64 rows for the shift to be defined; the longest has 34.
    state->valid_regs = (std::uint64_t{1} << rdcrash_async_thread_state_get_reg_count(state)) - 1;
}

void rdcrash_async_thread_state_copy(rdcrash_async_thread_state* destination,
                                     const rdcrash_async_thread_state* source) {
    // A plain assignment: the compiler copies the fixed size in wide moves, where the byte loop of
    // rdcrash_async_memcpy took a tenth of every unwinding step.
    *destination = *source;
}

// Validity is not checked here: a cleared register still returns its old value, so ask has_reg
// first.
std::uint64_t rdcrash_async_thread_state_get_reg(const rdcrash_async_thread_state* state, std::uint32_t index) {
    const RegisterInfo& info = layoutOf(state).registers[index];
    if (info.size == 4) {
        std::uint32_t value = 0;
        __builtin_memcpy(&value, registerBlock(state) + info.offset, sizeof value);
        return value;
    }
    std::uint64_t value = 0;
    __builtin_memcpy(&value, registerBlock(state) + info.offset, sizeof value);
    // The bits are stripped on reading only; the block keeps the value as it was stored.
    return info.authenticated ? value & kAuthenticationMask : value;
}

void rdcrash_async_thread_state_set_reg(rdcrash_async_thread_state* state, std::uint32_t index, std::uint64_t value) {
    const RegisterInfo& info = layoutOf(state).registers[index];
    // Writing eight bytes for a four-byte register would overwrite its neighbour: setting r0 would
    // also change r1.
    if (info.size == 4) {
        const auto narrow = static_cast<std::uint32_t>(value);
        __builtin_memcpy(registerBlock(state) + info.offset, &narrow, sizeof narrow);
    } else {
        __builtin_memcpy(registerBlock(state) + info.offset, &value, sizeof value);
    }
    state->valid_regs |= std::uint64_t{1} << index;
}

bool rdcrash_async_thread_state_has_reg(const rdcrash_async_thread_state* state, std::uint32_t index) {
    return (state->valid_regs & (std::uint64_t{1} << index)) != 0;
}

void rdcrash_async_thread_state_clear_reg(rdcrash_async_thread_state* state, std::uint32_t index) {
    state->valid_regs &= ~(std::uint64_t{1} << index);
}

void rdcrash_async_thread_state_clear_all_regs(rdcrash_async_thread_state* state) {
    state->valid_regs = 0;
}

// The program counter and stack pointer become invalid as well, so an unwinder has to set them
// anew. On x86-64 the mask is 0x1E012: rbp, rbx and r12 to r15.
void rdcrash_async_thread_state_clear_volatile_regs(rdcrash_async_thread_state* state) {
    const Layout layout = layoutOf(state);
    std::uint64_t kept = 0;
    for (std::uint32_t index = 0; index < layout.count; index++) {
        if (layout.registers[index].calleeSaved) {
            kept |= std::uint64_t{1} << index;
        }
    }
    // Intersecting keeps a callee-saved register invalid if it was not known before.
    state->valid_regs &= kept;
}

std::uint32_t rdcrash_async_thread_state_get_reg_count(const rdcrash_async_thread_state* state) {
    return layoutOf(state).count;
}

// The name is a string constant, so it needs no freeing and outlives the state.
const char* rdcrash_async_thread_state_get_reg_name(const rdcrash_async_thread_state* state, std::uint32_t index) {
    return layoutOf(state).registers[index].name;
}

std::uint32_t rdcrash_async_thread_state_get_greg_size(const rdcrash_async_thread_state* state) {
    return state->greg_size;
}

std::uint32_t rdcrash_async_thread_state_get_stack_direction(const rdcrash_async_thread_state* state) {
    return state->stack_direction;
}

// Unlike the accessors above, this accepts an index past the table and returns false. The output
// is left untouched in that case.
bool rdcrash_async_thread_state_map_reg_to_dwarf(const rdcrash_async_thread_state* state, std::uint32_t index,
                                                 std::uint64_t* dwarf) {
    const Layout layout = layoutOf(state);
    if (index >= layout.count || layout.registers[index].dwarf == kNoDwarf) {
        return false;
    }
    *dwarf = layout.registers[index].dwarf;
    return true;
}

// A search is needed because table order and DWARF order differ: on x86-64, DWARF 1 is rdx, found
// at index 6.
bool rdcrash_async_thread_state_map_dwarf_to_reg(const rdcrash_async_thread_state* state, std::uint64_t dwarf,
                                                 std::uint32_t* index) {
    const Layout layout = layoutOf(state);
    for (std::uint32_t candidate = 0; candidate < layout.count; candidate++) {
        if (layout.registers[candidate].dwarf == dwarf) {
            *index = candidate;
            return true;
        }
    }
    return false;
}

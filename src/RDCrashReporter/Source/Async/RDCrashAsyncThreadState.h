#pragma once

// The register set recorded for a thread and rebuilt frame by frame by the unwinders. Each register carries a
// validity bit: an unwinder sets only what it can really recover. Indices 0, 1 and 2 are the program counter, frame
// pointer and stack pointer on every processor; the unwinders rely on this.
// RUNS-DURING-CRASH: every function here; they touch only the state given to them and the stack, but for
// rdcrash_async_thread_state_mach_thread_init, which reads the Mach layer's port table under its signal-blocking lock.

#include "RDCrashReporter/Source/Async/RDCrashAsyncError.h"

#include <cstdint>

#include <ucontext.h>

constexpr std::int32_t RDCRASH_CPU_TYPE_X86 = 7;
constexpr std::int32_t RDCRASH_CPU_TYPE_ARM = 12;
constexpr std::int32_t RDCRASH_CPU_TYPE_X86_64 = 0x01000007;
constexpr std::int32_t RDCRASH_CPU_TYPE_ARM64 = 0x0100000C;

enum rdcrash_async_thread_stack_direction : std::uint32_t {
    STACK_DIRECTION_UP = 1,
    STACK_DIRECTION_DOWN = 2,
};

// Flavors of the register block, the kernel numbering of each layout.
constexpr std::uint32_t RDCRASH_X86_THREAD_STATE64 = 4;
constexpr std::uint32_t RDCRASH_ARM_THREAD_STATE64 = 6;
constexpr std::uint32_t RDCRASH_ARM_THREAD_STATE32 = 9;

// Register indices shared by every layout.
constexpr std::uint32_t RDCRASH_REG_PC = 0;
constexpr std::uint32_t RDCRASH_REG_FP = 1;
constexpr std::uint32_t RDCRASH_REG_SP = 2;

struct rdcrash_async_thread_state {
    std::uint32_t stack_direction;
    std::uint32_t greg_size;
    std::uint64_t valid_regs;
    struct {
        std::uint32_t flavor;
        std::uint32_t count;
        union {
            struct {
                std::uint64_t x[29];
                std::uint64_t fp;
                std::uint64_t lr;
                std::uint64_t sp;
                std::uint64_t pc;
                std::uint32_t cpsr;
                std::uint32_t pad;
            } arm64;
            struct {
                std::uint32_t r[13];
                std::uint32_t sp;
                std::uint32_t lr;
                std::uint32_t pc;
                std::uint32_t cpsr;
            } arm32;
            // The order of the kernel's 64-bit x86 thread state.
            struct {
                std::uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
                std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
                std::uint64_t rip, rflags, cs, fs, gs;
            } x86_64;
        };
    } regs;
};

// CPU types ARM, ARM64 and x86-64 give their layout with every register invalid; others RDCRASH_ERR_NOT_SUPPORTED.
rdcrash_error_t rdcrash_async_thread_state_init(rdcrash_async_thread_state* state, std::int32_t cpu_type);
// The x86-64 layout from a signal handler's context (or one collected from a stopped thread); every register valid.
void rdcrash_async_thread_state_mcontext_init(rdcrash_async_thread_state* state, const ucontext_t* context);
// The registers of a thread of this task that is stopped in a fault and waits for its exception reply: the
// fault's own registers, as the Mach layer keeps them (thread_get_state). RDCRASH_ERR_INTERNAL for any other thread.
rdcrash_error_t rdcrash_async_thread_state_mach_thread_init(rdcrash_async_thread_state* state, std::uint32_t thread);

// Receives the calling code's registers and the context they were built from; its result is returned.
typedef rdcrash_error_t (*rdcrash_async_thread_state_current_callback)(rdcrash_async_thread_state* state,
                                                                       void* context);
// Calls `callback` with the registers of its caller at the call: "rip" is the return address of this call, "rsp"
// the caller's stack pointer before the call, the others their values at entry. Nothing leaves the stack.
extern "C" rdcrash_error_t rdcrash_async_thread_state_current(rdcrash_async_thread_state_current_callback callback,
                                                              void* context);

void rdcrash_async_thread_state_copy(rdcrash_async_thread_state* destination,
                                     const rdcrash_async_thread_state* source);

// Indices are below the register count; callers guarantee it. ARM64 "pc", "fp", "sp" and "lr" read back without
// pointer-authentication bits (only the low 36 bits); ARM32 values are zero-extended and stored truncated.
std::uint64_t rdcrash_async_thread_state_get_reg(const rdcrash_async_thread_state* state, std::uint32_t index);
void rdcrash_async_thread_state_set_reg(rdcrash_async_thread_state* state, std::uint32_t index, std::uint64_t value);
bool rdcrash_async_thread_state_has_reg(const rdcrash_async_thread_state* state, std::uint32_t index);
void rdcrash_async_thread_state_clear_reg(rdcrash_async_thread_state* state, std::uint32_t index);
void rdcrash_async_thread_state_clear_all_regs(rdcrash_async_thread_state* state);
// Keeps only the callee-saved registers valid.
void rdcrash_async_thread_state_clear_volatile_regs(rdcrash_async_thread_state* state);

std::uint32_t rdcrash_async_thread_state_get_reg_count(const rdcrash_async_thread_state* state);
const char* rdcrash_async_thread_state_get_reg_name(const rdcrash_async_thread_state* state, std::uint32_t index);
std::uint32_t rdcrash_async_thread_state_get_greg_size(const rdcrash_async_thread_state* state);
std::uint32_t rdcrash_async_thread_state_get_stack_direction(const rdcrash_async_thread_state* state);
// False when the register or DWARF number has no counterpart.
bool rdcrash_async_thread_state_map_reg_to_dwarf(const rdcrash_async_thread_state* state, std::uint32_t index,
                                                 std::uint64_t* dwarf);
bool rdcrash_async_thread_state_map_dwarf_to_reg(const rdcrash_async_thread_state* state, std::uint64_t dwarf,
                                                 std::uint32_t* index);

/*
 * Checks the register state that a stack walk starts from, first with hand-set values and then
 * with live captures. The table-driven tests initialise a state for ARM64, 32-bit ARM and x86-64
 * in turn, so layouts foreign to the running machine are covered too. The last two tests fill a
 * state from a signal's machine context and from a function's own call, and compare its stack
 * pointer with addresses taken in the test. They expect the 18 registers of the x86-64 layout, and
 * one reads rsp directly, so they hold only on that processor.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Walks the indices in ascending order and skips registers without a value. A comparison with a
// list of names therefore checks register order as well as membership, and an empty result means
// that no register is set.
std::vector<std::string> validNames(const rdcrash_async_thread_state& state) {
    std::vector<std::string> names;
    for (std::uint32_t index = 0; index < rdcrash_async_thread_state_get_reg_count(&state); index++) {
        if (rdcrash_async_thread_state_has_reg(&state, index)) {
            names.emplace_back(rdcrash_async_thread_state_get_reg_name(&state, index));
        }
    }
    return names;
}

// Gives each register a value of its own, 0x1000 for index 0, 0x1001 for index 1 and so on, which
// marks all of them as set before a clear.
void setAll(rdcrash_async_thread_state* state) {
    for (std::uint32_t index = 0; index < rdcrash_async_thread_state_get_reg_count(state); index++) {
        rdcrash_async_thread_state_set_reg(state, index, 0x1000 + index);
    }
}

TEST(ThreadState, LayoutsHaveTheirRegistersNamesAndSizes) {
    struct Case {
        std::int32_t cpu;
        std::uint32_t count;
        std::uint32_t size;
        std::vector<std::string> first;
    };
    // The leading names pin the shared start of the layouts: program counter, frame pointer and
    // stack pointer at 0 to 2, then the first general register at 3. Later tests use the bare
    // indices 0 and 3 on the strength of this.
    const Case cases[] = {
        {RDCRASH_CPU_TYPE_ARM64, 34, 8, {"pc", "fp", "sp", "x0"}},
        {RDCRASH_CPU_TYPE_ARM, 17, 4, {"pc", "r7", "sp", "r0"}},
        {RDCRASH_CPU_TYPE_X86_64, 18, 8, {"rip", "rbp", "rsp", "rax"}},
    };
    for (const Case& each : cases) {
        rdcrash_async_thread_state state;
        ASSERT_EQ(rdcrash_async_thread_state_init(&state, each.cpu), RDCRASH_ERR_NONE);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg_count(&state), each.count);
        EXPECT_EQ(rdcrash_async_thread_state_get_greg_size(&state), each.size);
        EXPECT_EQ(rdcrash_async_thread_state_get_stack_direction(&state), STACK_DIRECTION_DOWN);
        // A newly initialised state holds no valid register, even though its count is already that
        // of the layout.
        EXPECT_TRUE(validNames(state).empty());
        for (std::uint32_t index = 0; index < each.first.size(); index++) {
            EXPECT_EQ(rdcrash_async_thread_state_get_reg_name(&state, index), each.first[index]);
        }
    }
    rdcrash_async_thread_state state;
    EXPECT_EQ(rdcrash_async_thread_state_init(&state, RDCRASH_CPU_TYPE_X86), RDCRASH_ERR_NOT_SUPPORTED);
}

TEST(ThreadState, Arm64ReturnAddressRegistersLoseAuthenticationBitsOthersKeepTheirValue) {
    rdcrash_async_thread_state state;
    ASSERT_EQ(rdcrash_async_thread_state_init(&state, RDCRASH_CPU_TYPE_ARM64), RDCRASH_ERR_NONE);
    const std::uint64_t signed_pointer = 0x8012000104A0B0C4ULL;
    rdcrash_async_thread_state_set_reg(&state, 0, signed_pointer);
    // Index 3 is x0, so five further on is an ordinary argument register, which may hold any data
    // and must come back bit for bit.
    rdcrash_async_thread_state_set_reg(&state, 3 + 5, signed_pointer);
    // Only the address bits survive: 0x8012000104A0B0C4 loses bits 63, 52 and 49 and reads back as
    // 0x104A0B0C4. Bit 32 is set in the sample to show that the result isn't simply cut to 32
    // bits.
    EXPECT_EQ(rdcrash_async_thread_state_get_reg(&state, 0), 0x04A0B0C4ULL | (0x1ULL << 32));
    EXPECT_EQ(rdcrash_async_thread_state_get_reg(&state, 3 + 5), signed_pointer);

    ASSERT_EQ(rdcrash_async_thread_state_init(&state, RDCRASH_CPU_TYPE_ARM), RDCRASH_ERR_NONE);
    // A 4-byte register keeps the low half of a wider value: the leading 0x12 of 0x1234567890 is
    // dropped.
    rdcrash_async_thread_state_set_reg(&state, 3, 0x1234567890ULL);
    EXPECT_EQ(rdcrash_async_thread_state_get_reg(&state, 3), 0x34567890ULL);
}

TEST(ThreadState, ClearingVolatileRegistersKeepsExactlyTheCalleeSavedOnes) {
    struct Case {
        std::int32_t cpu;
        std::vector<std::string> kept;
    };
    // Lists are in index order, as validNames returns them. The program counter and stack pointer
    // are absent from all three, so an unwinder has to recover those for the calling frame by
    // other means.
    const Case cases[] = {
        {RDCRASH_CPU_TYPE_ARM64, {"fp", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28"}},
        {RDCRASH_CPU_TYPE_ARM, {"r7", "r4", "r5", "r6", "r8", "r10", "r11"}},
        {RDCRASH_CPU_TYPE_X86_64, {"rbp", "rbx", "r12", "r13", "r14", "r15"}},
    };
    for (const Case& each : cases) {
        rdcrash_async_thread_state state;
        ASSERT_EQ(rdcrash_async_thread_state_init(&state, each.cpu), RDCRASH_ERR_NONE);
        setAll(&state);
        rdcrash_async_thread_state_clear_volatile_regs(&state);
        EXPECT_EQ(validNames(state), each.kept);
        rdcrash_async_thread_state_clear_all_regs(&state);
        EXPECT_TRUE(validNames(state).empty());
    }
}

TEST(ThreadState, DwarfNumbersMapBothWays) {
    struct Case {
        std::int32_t cpu;
        std::uint64_t dwarf;
        bool mapped;
        std::string name;
    };
    // The x86-64 rows include numbers that don't follow the usual register order, such as 1 for
    // rdx and 3 for rbx, where a plain offset would give wrong names. The unmapped rows must be
    // refused.
    const Case cases[] = {
        {RDCRASH_CPU_TYPE_ARM64, 30, true, "lr"},   {RDCRASH_CPU_TYPE_ARM64, 31, true, "sp"},
        {RDCRASH_CPU_TYPE_ARM64, 64, false, ""},    {RDCRASH_CPU_TYPE_ARM, 14, true, "lr"},
        {RDCRASH_CPU_TYPE_X86_64, 16, true, "rip"}, {RDCRASH_CPU_TYPE_X86_64, 3, true, "rbx"},
        {RDCRASH_CPU_TYPE_X86_64, 1, true, "rdx"},  {RDCRASH_CPU_TYPE_X86_64, 7, true, "rsp"},
        {RDCRASH_CPU_TYPE_X86_64, 17, false, ""},
    };
    for (const Case& each : cases) {
        rdcrash_async_thread_state state;
        ASSERT_EQ(rdcrash_async_thread_state_init(&state, each.cpu), RDCRASH_ERR_NONE);
        std::uint32_t index = 0;
        ASSERT_EQ(rdcrash_async_thread_state_map_dwarf_to_reg(&state, each.dwarf, &index), each.mapped) << each.dwarf;
        if (each.mapped) {
            EXPECT_EQ(rdcrash_async_thread_state_get_reg_name(&state, index), each.name);
            // Mapping back must give the number started from, so the two directions can't disagree
            // on these registers.
            std::uint64_t back = 0;
            ASSERT_TRUE(rdcrash_async_thread_state_map_reg_to_dwarf(&state, index, &back));
            EXPECT_EQ(back, each.dwarf);
        }
    }
    rdcrash_async_thread_state state;
    ASSERT_EQ(rdcrash_async_thread_state_init(&state, RDCRASH_CPU_TYPE_ARM64), RDCRASH_ERR_NONE);
    std::uint64_t dwarf = 0;
    // Index 0 is pc, which has no DWARF number in the ARM64 layout, so the reverse mapping has to
    // report failure.
    EXPECT_FALSE(rdcrash_async_thread_state_map_reg_to_dwarf(&state, 0, &dwarf));
}

// Static because a signal handler receives no caller-supplied pointer through which to return its
// result.
rdcrash_async_thread_state s_signalled;

void captureSignal(int, siginfo_t*, void* machine) {
    rdcrash_async_thread_state_mcontext_init(&s_signalled, static_cast<const ucontext_t*>(machine));
}

TEST(ThreadState, SignalContextFillsEveryRegister) {
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_sigaction = captureSignal;
    action.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::memset(&s_signalled, 0, sizeof s_signalled);
    int marker = 0;
    // raise returns only after the handler has run on this thread, so the state is complete by the
    // next line without further waiting.
    raise(SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(validNames(s_signalled).size(), 18U);
    const std::uint64_t sp = rdcrash_async_thread_state_get_reg(&s_signalled, RDCRASH_REG_SP);
    // The interrupted code ran below this frame's locals, on the same stack.
    EXPECT_LT(sp, reinterpret_cast<std::uintptr_t>(&marker));
    // Together with the check above, this places the captured stack pointer less than 64 KiB below
    // the marker.
    EXPECT_GT(sp + 64 * 1024, reinterpret_cast<std::uintptr_t>(&marker));
}

struct Captured {
    rdcrash_async_thread_state state;
    std::uintptr_t context_value;
};

rdcrash_error_t keepState(rdcrash_async_thread_state* state, void* context) {
    auto* captured = static_cast<Captured*>(context);
    // The state is copied because the test examines it after this callback has returned.
    rdcrash_async_thread_state_copy(&captured->state, state);
    captured->context_value = reinterpret_cast<std::uintptr_t>(context);
    // A distinctive error rather than success: the test expects the same value from captureHere,
    // which shows that the callback's result is passed through.
    return RDCRASH_ERR_NOT_FOUND;
}

// Records its own stack pointer on entry (it may still move by a few pushes before the call).
__attribute__((noinline)) rdcrash_error_t captureHere(Captured* captured, std::uintptr_t* stack_pointer) {
    std::uintptr_t sp = 0;
    asm volatile("movq %%rsp, %0" : "=r"(sp));
    *stack_pointer = sp;
    const rdcrash_error_t result = rdcrash_async_thread_state_current(keepState, captured);
    // Work after the call keeps it from becoming a jump that would make the test the caller.
    asm volatile("" ::: "memory");
    return result;
}

TEST(ThreadState, CurrentStateDescribesTheCallerAtTheCall) {
    Captured captured{};
    std::uintptr_t sp = 0;
    EXPECT_EQ(captureHere(&captured, &sp), RDCRASH_ERR_NOT_FOUND);
    EXPECT_EQ(captured.context_value, reinterpret_cast<std::uintptr_t>(&captured));
    EXPECT_EQ(validNames(captured.state).size(), 18U);
    const std::uint64_t pc = rdcrash_async_thread_state_get_reg(&captured.state, RDCRASH_REG_PC);
    const auto start = reinterpret_cast<std::uintptr_t>(&captureHere);
    // Strictly greater, because the call comes after the function's first instruction. The 256
    // bytes are a generous bound on so short a body.
    EXPECT_GT(pc, start);
    EXPECT_LT(pc, start + 256);
    const std::uint64_t captured_sp = rdcrash_async_thread_state_get_reg(&captured.state, RDCRASH_REG_SP);
    EXPECT_LE(captured_sp, sp);
    // The stack grows down, so pushes after the entry reading can only lower the pointer; up to
    // 128 bytes of them are accepted.
    EXPECT_GE(captured_sp + 128, sp);
    // Before the call the stack is aligned to 16 bytes.
    EXPECT_EQ(captured_sp % 16, 0U);
}

} // namespace

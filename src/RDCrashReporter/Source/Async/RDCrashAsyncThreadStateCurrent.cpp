#include "RDCrashReporter/Source/Async/RDCrashAsyncThreadState.h"

#include <cstddef>

// RUNS-DURING-CRASH: everything in this file.
//
// rdcrash_async_thread_state_current builds, on its own stack, the machine context a signal handler would receive
// for its caller at the call, then hands it to the stub below. It is written in machine instructions because only
// there are the caller's registers still intact; nothing before the flags are read changes them (lea, mov).

namespace {

constexpr std::size_t kFrameSize = 1032;  // holds a ucontext_t; 8 mod 16 keeps the stub's call aligned
constexpr std::size_t kGregs = offsetof(ucontext_t, uc_mcontext.gregs);
static_assert(sizeof(ucontext_t) <= kFrameSize && kFrameSize % 16 == 8);
static_assert(kGregs == 40 && REG_R8 == 0 && REG_R15 == 7 && REG_RDI == 8 && REG_RSI == 9 && REG_RBP == 10
              && REG_RBX == 11 && REG_RDX == 12 && REG_RAX == 13 && REG_RCX == 14 && REG_RSP == 15
              && REG_RIP == 16 && REG_EFL == 17);

} // namespace

extern "C" rdcrash_error_t rdcrash_async_thread_state_current_stub(rdcrash_async_thread_state_current_callback callback,
                                                                   void* context, ucontext_t* machine) {
    // Only the general registers were written; nothing else of the context may be read as if it were.
    machine->uc_mcontext.fpregs = nullptr;
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_mcontext_init(&state, machine);
    return callback(&state, context);
}

asm(R"(
    .text
    .globl rdcrash_async_thread_state_current
    .type rdcrash_async_thread_state_current, @function
rdcrash_async_thread_state_current:
    .cfi_startproc
    leaq -1032(%rsp), %rsp
    .cfi_adjust_cfa_offset 1032
    movq %r8,  40+8*0(%rsp)
    movq %r9,  40+8*1(%rsp)
    movq %r10, 40+8*2(%rsp)
    movq %r11, 40+8*3(%rsp)
    movq %r12, 40+8*4(%rsp)
    movq %r13, 40+8*5(%rsp)
    movq %r14, 40+8*6(%rsp)
    movq %r15, 40+8*7(%rsp)
    movq %rdi, 40+8*8(%rsp)
    movq %rsi, 40+8*9(%rsp)
    movq %rbp, 40+8*10(%rsp)
    movq %rbx, 40+8*11(%rsp)
    movq %rdx, 40+8*12(%rsp)
    movq %rax, 40+8*13(%rsp)
    movq %rcx, 40+8*14(%rsp)
    leaq 1040(%rsp), %rax
    movq %rax, 40+8*15(%rsp)
    movq 1032(%rsp), %rax
    movq %rax, 40+8*16(%rsp)
    pushfq
    popq %rax
    movq %rax, 40+8*17(%rsp)
    movq %rsp, %rdx
    call rdcrash_async_thread_state_current_stub@PLT
    addq $1032, %rsp
    .cfi_adjust_cfa_offset -1032
    ret
    .cfi_endproc
    .size rdcrash_async_thread_state_current, .-rdcrash_async_thread_state_current
)");

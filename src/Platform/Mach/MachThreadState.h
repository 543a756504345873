#pragma once

// The 64-bit general registers of a faulting thread, read from and written back to its signal context.
// RUNS-DURING-CRASH.

#include "Platform/Mach/Mach.h"

#include <ucontext.h>

namespace machlayer {

// Fills x86_THREAD_STATE64_COUNT words: rax rbx rcx rdx rdi rsi rbp rsp r8-r15 rip rflags cs fs gs.
void threadStateFromContext(const ucontext_t* context, natural_t* state);
void threadStateToContext(const natural_t* state, ucontext_t* context);

} // namespace machlayer

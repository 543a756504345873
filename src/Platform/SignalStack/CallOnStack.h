#pragma once
// Calls a function on another stack, which is the thread's alternate signal stack meanwhile.
// RUNS-DURING-CRASH: no stack of the caller's is touched after the switch, and the two system calls are raw.

#include <csignal>

extern "C" {

// Moves the stack pointer to `top`, makes `stack` the thread's alternate signal stack, calls `work(argument)`, then
// comes back to the caller's stack and restores the alternate stack it replaced. A signal arriving meanwhile lands
// below the work's frames, never on the stack the caller runs on (the signal frame a handler got, which the work
// may still read). `top` must be 16-byte aligned and lie within `stack`.
void signalstack_call_on_stack(void* top, const stack_t* stack, void (*work)(void*), void* argument);
}

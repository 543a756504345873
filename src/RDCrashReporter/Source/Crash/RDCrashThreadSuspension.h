#pragma once
// Stops the other threads of the process and collects their registers, for a report written while they stand
// still. Each thread is sent a reserved real-time signal whose handler copies its context into a slot prepared
// ahead, then waits on a futex until the writer resumes it. A thread that does not answer within a short time (it
// blocks the signal, or is gone) keeps its slot without registers; the writer never waits for it longer.
// rdcrash_thread_suspension_prepare installs the handler and never runs while crashing; the other functions are
// RUNS-DURING-CRASH: raw system calls, no allocation, no lock.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/types.h>

constexpr std::uint32_t RDCrashThreadSuspensionMaximumThreads = 512;

struct rdcrash_thread_snapshot {
    pid_t tid;
    // Set by the stopped thread once `context` holds its registers.
    std::atomic<std::uint32_t> ready;
    ucontext_t context;
};

struct rdcrash_thread_suspension {
    std::uint32_t count;
    // True when the process has more threads than the slots; the extra ones are left out.
    bool overflowed;
    // Where the caller stands in the system's list: the number of listed threads before it.
    std::uint32_t caller_index;
    // Set only when enabling: each stopped thread without an alternate signal stack maps one of
    // RDCrashSignalAlternateStackSize bytes and installs it, from inside its own signal handler.
    bool give_alternate_stacks;
    rdcrash_thread_snapshot threads[RDCrashThreadSuspensionMaximumThreads];
};

// The real-time signal that stops threads; a host program must leave it alone. False with errno when the handler
// cannot be installed.
int rdcrash_thread_suspension_signal();
bool rdcrash_thread_suspension_prepare();

// Lists the process's threads other than the caller and stops them (only once the handler is installed); the answered ones have `ready` set. Only one
// suspension may be active at a time (the caller's claim guarantees it).
void rdcrash_thread_suspension_stop_others(rdcrash_thread_suspension* suspension);
void rdcrash_thread_suspension_resume(rdcrash_thread_suspension* suspension);

pid_t rdcrash_thread_current_id();

// Stops and resumes every other thread once, so that each existing thread gets an alternate stack (released when
// the thread ends). Never while crashing.
void rdcrash_thread_suspension_give_alternate_stacks();

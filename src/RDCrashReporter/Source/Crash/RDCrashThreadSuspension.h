#pragma once
// Stops the other threads of the process and collects their registers, for a report written while they stand
// still. Each thread is sent a reserved real-time signal, once per stop, whose handler copies its context into a slot
// prepared ahead, then waits on a futex until it is let go. A thread that does not answer within a short time (it
// blocks the signal, or is gone) keeps its slot without registers; the writer never waits for it longer.
// There are two kinds of stop. A live stop (a live report, or the stacks given at enabling) lets its threads go when
// it resumes them, or they go on by themselves a few seconds after they stopped; live stops run one at a time, under rdcrash_thread_suspension_live_lock. A crash's stop happens
// once per process and wins over any live stop: it ends the live stop in progress (whose threads it then stops
// itself, the live writer included), and from then on live stops stop nobody. The threads a crash stopped stay
// stopped while the process ends by the crash's signal.
// rdcrash_thread_suspension_prepare and the live lock never run while crashing; the other functions are
// RUNS-DURING-CRASH: raw system calls, no allocation, no lock.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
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
    // Which stop the slots belong to; the stop signal carries it, so that a late answer to an earlier stop is told
    // apart.
    std::uintptr_t tag;
    rdcrash_thread_snapshot threads[RDCrashThreadSuspensionMaximumThreads];
};

enum class RDCrashThreadStop { Live, Crash };

// The real-time signal that stops threads; a host program must leave it alone. False with errno when the handler
// cannot be installed.
int rdcrash_thread_suspension_signal();
bool rdcrash_thread_suspension_prepare();

// Held around every live stop and its resume, so that two never overlap.
std::mutex& rdcrash_thread_suspension_live_lock();

// Lists the process's threads other than the caller and stops them (only once the handler is installed), all but
// `left_running` (0 for none), which is listed without being stopped; the answered ones have `ready` set.
void rdcrash_thread_suspension_stop_others(rdcrash_thread_suspension* suspension, RDCrashThreadStop kind,
                                           pid_t left_running);
// Lets a live stop's threads go. Should it never come (the writer's thread held up in a handler of the program's
// own), they go on by themselves RDCrashThreadSuspensionLiveHoldSeconds after they stopped.
void rdcrash_thread_suspension_resume(rdcrash_thread_suspension* suspension);
constexpr int RDCrashThreadSuspensionLiveHoldSeconds = 5;
// Called once the crash's report is written: its threads stay stopped, and go on by themselves only if the process
// is still running RDCrashThreadSuspensionCrashHoldSeconds later (a handler installed before the reporter's took the
// signal and the program went on).
void rdcrash_thread_suspension_keep_stopped_after_crash();
constexpr int RDCrashThreadSuspensionCrashHoldSeconds = 10;
// For a report written beside the crash's while that one's writer is held (RUNS-DURING-CRASH): fills `copy` with the
// crash's stop as the calling thread would have made it: the stopped threads with their registers, the held writer
// in its place without any, the caller left out in its own. Only the caller's place while the crash's stop is not
// over.
void rdcrash_thread_suspension_copy_crash_stop(rdcrash_thread_suspension* copy, pid_t held_writer);
// Lets the crash's threads go at once, and makes the next crash stop and live stops possible again: for a program
// that writes a crash-time report without crashing (a test, a benchmark).
void rdcrash_thread_suspension_end_crash_stop();

pid_t rdcrash_thread_current_id();

// Stops and resumes every other thread once, so that each existing thread gets an alternate stack unless it has a
// usable one of its own (RDCrashAlternateStack.h), from inside its own signal handler. From then on every live stop
// does the same for the threads it stops, and so does a stop that reaches a thread late, once it unblocks the
// signal. Never while crashing.
void rdcrash_thread_suspension_give_alternate_stacks();

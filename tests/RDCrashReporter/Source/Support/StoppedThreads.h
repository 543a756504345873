#pragma once

#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

// The process's other threads stopped as a report's writer stops them, for as long as it lives, so that their
// collected registers can be read (rdframe_cursor_thread_init). One at a time; it allocates nothing.
class StoppedThreads {
public:
    StoppedThreads();
    ~StoppedThreads();
    StoppedThreads(const StoppedThreads&) = delete;
    StoppedThreads& operator=(const StoppedThreads&) = delete;

    const rdcrash_thread_suspension* suspension() const { return &s_suspension; }

private:
    static rdcrash_thread_suspension s_suspension;
};

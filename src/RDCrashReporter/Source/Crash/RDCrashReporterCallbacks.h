#pragma once

#include <csignal>
#include <cstdint>
#include <ucontext.h>

// What a program may have the crash path call once the report is written (RDCrashReporter::setCrashCallbacks).
struct RDCrashReporterCallbacks {
    // Must be 0.
    std::uint16_t version;
    void* context;
    void (*handleSignal)(siginfo_t* info, ucontext_t* context, void* callbackContext);
};

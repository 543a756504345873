#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How many exception steps are kept for attaching to "$exception" events.
struct RoreDedExceptionStepsConfig {
    bool enabled = true;
    int64_t maxBytes = 32768;
};

// The error-tracking options every configuration carries.
struct RoreDedErrorTrackingConfig {
    // Errors and crashes are captured automatically only when switched on.
    bool autoCapture = false;
    RoreDedExceptionStepsConfig exceptionSteps;
    // "$exception" events whose exception type is one of these are not captured.
    std::vector<std::string> ignoredExceptionTypes = {"RCTFatalException"};
};

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How many exception steps are kept for attaching to "$exception" events.
struct RoreDedExceptionStepsConfig {
    bool enabled = true;
    // A negative budget counts as 0.
    int64_t maxBytes = 32768;
};

// The identifier that stands in for the application's own when the application gave none.
inline constexpr const char* roreDedFallbackApplicationIdentifier = "com.roreded.client";

namespace roreded {

// The module-name prefixes that make a frame in-app by default: the application's identifier (or the fallback
// one), then the file name of the running executable, so frames of the application's own program are in-app.
std::vector<std::string> defaultInAppIncludes();

} // namespace roreded

// The error-tracking options every configuration carries. Set them before set-up; they are read, never copied,
// whenever an exception is processed, so later changes apply from the next use on.
struct RoreDedErrorTrackingConfig {
    // Errors and crashes are captured automatically only when switched on.
    bool autoCapture = false;
    // Module-name prefixes that make a frame in-app; they win over every other rule.
    std::vector<std::string> inAppIncludes = roreded::defaultInAppIncludes();
    // Module-name prefixes that make a frame not in-app; they win over the system list.
    std::vector<std::string> inAppExcludes;
    // The verdict for a frame that no rule decides.
    bool inAppByDefault = true;
    RoreDedExceptionStepsConfig exceptionSteps;
    // "$exception" events whose exception type is one of these are not captured.
    std::vector<std::string> ignoredExceptionTypes = {"RCTFatalException"};
};

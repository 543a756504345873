/*
 * Wraps enabling the reporter and preparing the calling thread in two plain functions, so that the
 * helper needs none of the reporter's own types.
 */
#include "ThreadStartReporter.h"

#include "RDCrashReporter/Source/RDCrashReporter.h"

bool rdcrash_test_enable_reporter(const char* baseDirectory) {
    RDCrashReporter reporter("crash-helper", "1.0", std::nullopt,
                             RDCrashReporterConfig(RDCrashSignalHandlerType::BSD, 1, true, baseDirectory));
    return reporter.enableCrashReporter();
}

bool rdcrash_test_prepare_thread() {
    return RDCrashReporter::prepareCurrentThread();
}

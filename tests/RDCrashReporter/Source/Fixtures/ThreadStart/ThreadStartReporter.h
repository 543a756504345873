#pragma once

// The reporter as the thread-start helper uses it, in whichever library carries it.
extern "C" {
// Enables the reporter in signal mode with the identifier "crash-helper" under the base directory.
bool rdcrash_test_enable_reporter(const char* baseDirectory);
// RDCrashReporter::prepareCurrentThread.
bool rdcrash_test_prepare_thread();
}

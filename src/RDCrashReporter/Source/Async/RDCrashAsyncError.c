/*
 * Turns an error code into a constant text by indexing a table ordered like the enum.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncError.h"

// RUNS-DURING-CRASH: a table lookup.

const char *rdcrash_async_strerror(rdcrash_error_t error) {
    static const char *const messages[] = {
        "No error",
        "Unknown error",
        "Output file can not be opened (or written to)",
        "No memory available",
        "Operation not supported",
        "Invalid argument",
        "Internal error",
        "Access denied",
        "Not found",
        "The input data is in an unknown or invalid format.",
    };
    // The unsigned cast turns a negative code into a large one, so this single comparison guards
    // both ends of the table.
    if ((uint32_t)error >= sizeof messages / sizeof messages[0]) {
        return "Unhandled error code";
    }
    return messages[error];
}

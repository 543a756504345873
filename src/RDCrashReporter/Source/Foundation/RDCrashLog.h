#pragma once

// Writes one diagnostic line, prefixed "[RDCrashReporter] ", to standard error. Never used while crashing.
void rdcrash_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

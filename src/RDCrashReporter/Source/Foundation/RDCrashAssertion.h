#pragma once

// A programming error: writes the message as a diagnostic line and stops the process. Never used while crashing.
[[noreturn]] void rdcrash_assertion_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

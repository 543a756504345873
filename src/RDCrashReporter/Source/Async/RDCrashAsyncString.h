#pragma once

// String and memory routines that call no library code, for code that runs while the process crashes.
// RUNS-DURING-CRASH: every function here.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Byte-wise comparisons; the result is the difference of the first differing bytes taken as unsigned.
int rdcrash_async_strcmp(const char *left, const char *right);
int rdcrash_async_strncmp(const char *left, const char *right, size_t count);

void *rdcrash_async_memcpy(void *destination, const void *source, size_t count);
void *rdcrash_async_memset(void *destination, int byte, size_t count);

// The length of the text before its NUL, looking at no more than `maximum` bytes.
size_t rdcrash_async_strnlen(const char *text, size_t maximum);

#ifdef __cplusplus
}
#endif

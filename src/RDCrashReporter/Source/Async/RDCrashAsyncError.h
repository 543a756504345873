#pragma once

// The result of every low-level crash-reporter operation. RUNS-DURING-CRASH: rdcrash_async_strerror only returns
// constant texts.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum rdcrash_error {
    RDCRASH_ERR_NONE = 0,
    RDCRASH_ERR_UNKNOWN = 1,
    RDCRASH_ERR_OUTPUT = 2,
    RDCRASH_ERR_NO_MEMORY = 3,
    RDCRASH_ERR_NOT_SUPPORTED = 4,
    RDCRASH_ERR_INVALID_ARGUMENT = 5,
    RDCRASH_ERR_INTERNAL = 6,
    RDCRASH_ERR_ACCESS = 7,
    RDCRASH_ERR_NOT_FOUND = 8,
    RDCRASH_ERR_INVALID_DATA = 9,
} rdcrash_error_t;

const char *rdcrash_async_strerror(rdcrash_error_t error);

#ifdef __cplusplus
}
#endif

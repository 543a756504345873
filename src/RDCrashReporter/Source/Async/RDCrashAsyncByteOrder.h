#pragma once

// Converters from a stored byte order to the host's, chosen once per image from its magic number so that one
// reader serves both orders. RUNS-DURING-CRASH: pure arithmetic.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rdcrash_async_byteorder {
    uint16_t (*swap16)(uint16_t value);
    uint32_t (*swap32)(uint32_t value);
    uint64_t (*swap64)(uint64_t value);
} rdcrash_async_byteorder;

extern const rdcrash_async_byteorder rdcrash_async_byteorder_direct;
extern const rdcrash_async_byteorder rdcrash_async_byteorder_swapped;

uint16_t rdcr_nswap16(uint16_t value);
uint32_t rdcr_nswap32(uint32_t value);
uint64_t rdcr_nswap64(uint64_t value);
uint16_t rdcr_swap16(uint16_t value);
uint32_t rdcr_swap32(uint32_t value);
uint64_t rdcr_swap64(uint64_t value);

// The host is little-endian.
const rdcrash_async_byteorder *rdcrash_async_byteorder_little_endian(void);
const rdcrash_async_byteorder *rdcrash_async_byteorder_big_endian(void);

#ifdef __cplusplus
}
#endif

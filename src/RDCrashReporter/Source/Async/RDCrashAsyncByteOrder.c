/*
 * Supplies two converter tables of the same shape, so that code reading 16-, 32- and 64-bit values
 * calls through a pointer without testing the byte order. As the host is little-endian,
 * little-endian data gets the identity functions and big-endian data the byte swaps.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncByteOrder.h"

// RUNS-DURING-CRASH: pure arithmetic.

uint16_t rdcr_nswap16(uint16_t value) { return value; }
uint32_t rdcr_nswap32(uint32_t value) { return value; }
uint64_t rdcr_nswap64(uint64_t value) { return value; }
// A swap is its own inverse: 0x1234 becomes 0x3412 and back again.
uint16_t rdcr_swap16(uint16_t value) { return __builtin_bswap16(value); }
uint32_t rdcr_swap32(uint32_t value) { return __builtin_bswap32(value); }
uint64_t rdcr_swap64(uint64_t value) { return __builtin_bswap64(value); }

const rdcrash_async_byteorder rdcrash_async_byteorder_direct = {rdcr_nswap16, rdcr_nswap32, rdcr_nswap64};
const rdcrash_async_byteorder rdcrash_async_byteorder_swapped = {rdcr_swap16, rdcr_swap32, rdcr_swap64};

const rdcrash_async_byteorder *rdcrash_async_byteorder_little_endian(void) {
    return &rdcrash_async_byteorder_direct;
}

const rdcrash_async_byteorder *rdcrash_async_byteorder_big_endian(void) {
    return &rdcrash_async_byteorder_swapped;
}

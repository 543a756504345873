#pragma once

// Fault-proof copies out of a task's memory, and the address arithmetic they rest on. A task is a process id, or
// RDCRASH_TASK_SELF; the reporter reads its own. A bad page is reported as an error, never taken as a fault. Where a sandbox refuses
// process_vm_readv, the own memory is read through a pipe instead (RDCrashAsyncPipeCopy.h), with the same results.
// Either way a page of the own memory that is not in memory and maps a file whose server could keep the read waiting
// for good is not read: it counts as a page that may not be read (RDCrashAsyncStallFreeReads.h).
// RUNS-DURING-CRASH: every function here; they call only process_vm_readv, mincore, getpid, gettid, the pipe
// copy's calls and the stall-free check's.

#include "RDCrashReporter/Source/Async/RDCrashAsyncByteOrder.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncError.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pid_t rdcrash_task_t;

// The own process, whichever it is: what is read through it in a child forked without exec is the child's own memory,
// not its parent's, in readers and image lists made before the fork too.
#define RDCRASH_TASK_SELF ((rdcrash_task_t)-1)

// RDCRASH_TASK_SELF.
rdcrash_task_t rdcrash_async_task_self(void);

// The calling thread's kernel id.
pid_t rdpl_mach_thread_self(void);

// The page size of the own task, read when the library is loaded.
size_t rdcrash_async_page_size(void);

// False when base + offset would wrap past 2^64 - 1 or below 0; otherwise stores the sum when `result` is given.
// Inline: the bounds test of every memory-object read rests on it.
static inline bool rdcrash_async_address_apply_offset(uint64_t base, int64_t offset, uint64_t *result) {
    uint64_t sum;
    if (offset >= 0) {
        if (__builtin_add_overflow(base, (uint64_t)offset, &sum)) {
            return false;
        }
    } else {
        // The magnitude of INT64_MIN does not fit an int64_t, so negate in unsigned arithmetic.
        const uint64_t magnitude = (uint64_t)0 - (uint64_t)offset;
        if (magnitude > base) {
            return false;
        }
        sum = base - magnitude;
    }
    if (result != NULL) {
        *result = sum;
    }
    return true;
}

// Copies exactly `length` bytes from address + offset. Unmapped memory is RDCRASH_ERR_NOT_FOUND, mapped memory
// that may not be read RDCRASH_ERR_ACCESS, an offset that wraps RDCRASH_ERR_NO_MEMORY.
rdcrash_error_t rdcrash_async_task_memcpy(rdcrash_task_t task, uint64_t address, int64_t offset, void *destination,
                                          size_t length);

// Copies as much of [address, address + length) as is readable from its start; the count stops at the first bad
// page. `error` (when given) receives the reason the copy stopped short, or RDCRASH_ERR_NONE.
size_t rdcrash_async_task_copy_prefix(rdcrash_task_t task, uint64_t address, void *destination, size_t length,
                                      rdcrash_error_t *error);

// Reads a word of the own memory as crash-time code does (a refusal of process_vm_readv is found here, ahead of any
// crash). False when the process may not read its own memory in any way: reports would hold no stack and no image.
bool rdcrash_async_task_can_read_self(void);

rdcrash_error_t rdcrash_async_task_read_uint8(rdcrash_task_t task, uint64_t address, int64_t offset,
                                              uint8_t *result);
rdcrash_error_t rdcrash_async_task_read_uint16(rdcrash_task_t task, const rdcrash_async_byteorder *byteorder,
                                               uint64_t address, int64_t offset, uint16_t *result);
rdcrash_error_t rdcrash_async_task_read_uint32(rdcrash_task_t task, const rdcrash_async_byteorder *byteorder,
                                               uint64_t address, int64_t offset, uint32_t *result);
rdcrash_error_t rdcrash_async_task_read_uint64(rdcrash_task_t task, const rdcrash_async_byteorder *byteorder,
                                               uint64_t address, int64_t offset, uint64_t *result);

#ifdef __cplusplus
}
#endif

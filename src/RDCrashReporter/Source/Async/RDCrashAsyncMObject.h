#pragma once

// A memory object: a private, read-only copy of a range of a task's memory. Every read through it is checked
// against the copy's bounds first, so damaged data can never make the reader touch memory outside it.
// RUNS-DURING-CRASH: every function here; they call only mmap, mprotect, munmap and process_vm_readv.

#include "RDCrashReporter/Source/Async/RDCrashAsyncByteOrder.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncError.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"

#include <cstddef>
#include <cstdint>

struct rdcrash_async_mobject {
    rdcrash_task_t task;
    // Local pointer to the first byte of the requested range.
    std::uintptr_t address;
    // The requested start address in the task.
    std::uint64_t task_address;
    // Readable bytes from the task address (at most the requested length).
    std::uint64_t length;
    // Task address minus local address.
    std::int64_t slide;
    // The whole page-aligned local copy.
    std::uintptr_t mapping_address;
    std::size_t mapping_length;
};

// With `require_full` a range that is not wholly readable fails with RDCRASH_ERR_NO_MEMORY; without it the object
// covers the readable prefix (at least one byte of the range).
rdcrash_error_t rdcrash_async_mobject_init(rdcrash_async_mobject* mobj, rdcrash_task_t task,
                                           std::uint64_t task_address, std::uint64_t length, bool require_full);
// The same over a short range copied into the caller's buffer (of at least `length` bytes, on the stack for
// instance): one read, no mapping. The buffer must outlive the object; free releases nothing of it.
rdcrash_error_t rdcrash_async_mobject_init_in_buffer(rdcrash_async_mobject* mobj, rdcrash_task_t task,
                                                     std::uint64_t task_address, std::uint64_t length, void* buffer,
                                                     bool require_full);
// An object over the own process's memory, read in place, not copied: only for a range the caller knows to be mapped
// and readable for as long as it reads it (an image's unwind tables, for instance).
void rdcrash_async_mobject_init_local(rdcrash_async_mobject* mobj, std::uint64_t address, std::uint64_t length);
void rdcrash_async_mobject_free(rdcrash_async_mobject* mobj);

std::uint64_t rdcrash_async_mobject_base_address(const rdcrash_async_mobject* mobj);
std::uint64_t rdcrash_async_mobject_length(const rdcrash_async_mobject* mobj);
rdcrash_task_t rdcrash_async_mobject_task(const rdcrash_async_mobject* mobj);

// True when pointer + offset and its end do not wrap and [pointer + offset, + length) lies within the object.
// Inline, as every read of image data and of a stack passes this test.
inline bool rdcrash_async_mobject_verify_local_pointer(const rdcrash_async_mobject* mobj, std::uintptr_t pointer,
                                                       std::int64_t offset, std::uint64_t length) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!rdcrash_async_address_apply_offset(pointer, offset, &start)
        || length > static_cast<std::uint64_t>(INT64_MAX) || __builtin_add_overflow(start, length, &end)) {
        return false;
    }
    return start >= mobj->address && end <= mobj->address + mobj->length;
}

// The local pointer to task_address + offset when `length` bytes there lie within the object, else nullptr.
inline void* rdcrash_async_mobject_remap_address(const rdcrash_async_mobject* mobj, std::uint64_t task_address,
                                                 std::int64_t offset, std::uint64_t length) {
    // Unsigned arithmetic: a task address far outside the object wraps to a local pointer the bounds test refuses.
    const auto local = static_cast<std::uintptr_t>(task_address - static_cast<std::uint64_t>(mobj->slide));
    if (!rdcrash_async_mobject_verify_local_pointer(mobj, local, offset, length)) {
        return nullptr;
    }
    return reinterpret_cast<void*>(local + static_cast<std::uintptr_t>(offset));
}
// True when [task_address, + length) lies within the object.
bool rdcrash_async_mobject_contains(const rdcrash_async_mobject* mobj, std::uint64_t task_address,
                                    std::uint64_t length);

rdcrash_error_t rdcrash_async_mobject_read_uint8(const rdcrash_async_mobject* mobj, std::uint64_t task_address,
                                                 std::int64_t offset, std::uint8_t* result);
rdcrash_error_t rdcrash_async_mobject_read_uint16(const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder,
                                                  std::uint64_t task_address, std::int64_t offset,
                                                  std::uint16_t* result);
rdcrash_error_t rdcrash_async_mobject_read_uint32(const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder,
                                                  std::uint64_t task_address, std::int64_t offset,
                                                  std::uint32_t* result);
rdcrash_error_t rdcrash_async_mobject_read_uint64(const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder,
                                                  std::uint64_t task_address, std::int64_t offset,
                                                  std::uint64_t* result);

/*
 * Lets callers read a range of a task's memory through a local view while still using the task's
 * own addresses. A view starts in one of three ways: as a private copy of whole pages, as a copy
 * in the caller's buffer, or directly over memory of the own process. The sized reads share one
 * path: readValue turns the task address into a local pointer and copies the value out, and the
 * wider reads then apply the byte order. Only the first kind owns memory, which a nonzero
 * mapping_length marks for rdcrash_async_mobject_free.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncMObject.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <sys/mman.h>

// RUNS-DURING-CRASH: everything in this file.

rdcrash_error_t rdcrash_async_mobject_init(rdcrash_async_mobject* mobj, rdcrash_task_t task,
                                           std::uint64_t task_address, std::uint64_t length, bool require_full) {
    const std::uint64_t pageMask = rdcrash_async_page_size() - 1;
    std::uint64_t end = 0;
    // The last test keeps the rounding up to a page boundary below from wrapping past zero.
    if (length == 0 || !rdcrash_async_address_apply_offset(task_address, static_cast<std::int64_t>(length), &end)
        || length > static_cast<std::uint64_t>(INT64_MAX) || end > UINT64_MAX - pageMask) {
        return RDCRASH_ERR_NO_MEMORY;
    }
    // The copy covers whole pages. With 4096-byte pages, address 0x1ff0 and length 0x20 give end
    // 0x2010, pageStart 0x1000 and total 0x2000.
    const std::uint64_t pageStart = task_address & ~pageMask;
    const std::uint64_t total = ((end + pageMask) & ~pageMask) - pageStart;
    // Matters where size_t is 32 bits wide: the casts below would cut the size short.
    if (total > SIZE_MAX) {
        return RDCRASH_ERR_NO_MEMORY;
    }

    // Pages come straight from the kernel, since malloc's locks may be held by a crashed thread.
    void* mapping = mmap(nullptr, static_cast<std::size_t>(total), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return RDCRASH_ERR_INTERNAL;
    }
    rdcrash_error_t error = RDCRASH_ERR_NONE;
    const std::size_t copied =
        rdcrash_async_task_copy_prefix(task, pageStart, mapping, static_cast<std::size_t>(total), &error);
    const std::uint64_t inPage = task_address - pageStart;
    // `copied` counts from the page start, so the copy must pass `inPage` to hold even the first
    // requested byte. With require_full, every rounded page must have been copied, not just the
    // requested bytes.
    if (copied <= inPage || (require_full && copied < total)) {
        munmap(mapping, static_cast<std::size_t>(total));
        return RDCRASH_ERR_NO_MEMORY;
    }
    // The copy is never written again; a stray write through a bad pointer faults here instead of corrupting it.
    mprotect(mapping, static_cast<std::size_t>(total), PROT_READ);

    mobj->task = task;
    mobj->mapping_address = reinterpret_cast<std::uintptr_t>(mapping);
    mobj->mapping_length = static_cast<std::size_t>(total);
    mobj->address = mobj->mapping_address + static_cast<std::uintptr_t>(inPage);
    mobj->task_address = task_address;
    // Bytes copied beyond the request don't count, and a short copy shortens the view. In the
    // example above, inPage is 0xff0; if only the first page can be read, copied is 0x1000 and the
    // length becomes 0x10.
    mobj->length = copied - inPage < length ? copied - inPage : length;
    // Task address minus local address, so adding it to a local address gives back the task's.
    mobj->slide = static_cast<std::int64_t>(task_address - static_cast<std::uint64_t>(mobj->address));
    return RDCRASH_ERR_NONE;
}

// Copies from the exact address, without page rounding. `buffer` must have room for `length` bytes
// and outlive the view, which points into it.
rdcrash_error_t rdcrash_async_mobject_init_in_buffer(rdcrash_async_mobject* mobj, rdcrash_task_t task,
                                                     std::uint64_t task_address, std::uint64_t length, void* buffer,
                                                     bool require_full) {
    if (length == 0 || length > static_cast<std::uint64_t>(INT64_MAX)
        || !rdcrash_async_address_apply_offset(task_address, static_cast<std::int64_t>(length), nullptr)) {
        return RDCRASH_ERR_NO_MEMORY;
    }
    const std::size_t copied =
        rdcrash_async_task_copy_prefix(task, task_address, buffer, static_cast<std::size_t>(length), nullptr);
    if (copied == 0 || (require_full && copied < length)) {
        return RDCRASH_ERR_NO_MEMORY;
    }
    // Without require_full a partial copy is accepted, and the view ends where the copy stopped.
    length = copied;
    // Leaves mapping_length at zero, so freeing the view doesn't unmap the caller's buffer.
    rdcrash_async_memset(mobj, 0, sizeof *mobj);
    mobj->task = task;
    mobj->address = reinterpret_cast<std::uintptr_t>(buffer);
    mobj->task_address = task_address;
    mobj->length = length;
    mobj->slide = static_cast<std::int64_t>(task_address - static_cast<std::uint64_t>(mobj->address));
    return RDCRASH_ERR_NONE;
}

// Nothing is copied or checked here: reads load from the memory itself, which must stay mapped
// while the view is in use. Both addresses are the same, so the slide stays zero.
void rdcrash_async_mobject_init_local(rdcrash_async_mobject* mobj, std::uint64_t address, std::uint64_t length) {
    rdcrash_async_memset(mobj, 0, sizeof *mobj);
    mobj->task = RDCRASH_TASK_SELF;
    mobj->address = static_cast<std::uintptr_t>(address);
    mobj->task_address = address;
    mobj->length = length;
}

void rdcrash_async_mobject_free(rdcrash_async_mobject* mobj) {
    if (mobj->mapping_length != 0) {
        munmap(reinterpret_cast<void*>(mobj->mapping_address), mobj->mapping_length);
    }
    // Clearing mapping_length also makes a second free harmless.
    rdcrash_async_memset(mobj, 0, sizeof *mobj);
}

std::uint64_t rdcrash_async_mobject_base_address(const rdcrash_async_mobject* mobj) {
    return mobj->task_address;
}

// May be less than the length asked for, when the copy stopped early.
std::uint64_t rdcrash_async_mobject_length(const rdcrash_async_mobject* mobj) {
    return mobj->length;
}

rdcrash_task_t rdcrash_async_mobject_task(const rdcrash_async_mobject* mobj) {
    return mobj->task;
}

bool rdcrash_async_mobject_contains(const rdcrash_async_mobject* mobj, std::uint64_t task_address,
                                    std::uint64_t length) {
    return rdcrash_async_mobject_remap_address(mobj, task_address, 0, length) != nullptr;
}

namespace {

// Leaves `result` untouched on failure. The byte copy also allows task addresses that aren't
// aligned for Value.
template <typename Value>
rdcrash_error_t readValue(const rdcrash_async_mobject* mobj, std::uint64_t task_address, std::int64_t offset,
                          Value* result) {
    const void* local = rdcrash_async_mobject_remap_address(mobj, task_address, offset, sizeof(Value));
    if (local == nullptr) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // A fixed-size copy compiles to one load; the byte loop cost more than the rest of an entry's parsing.
    __builtin_memcpy(result, local, sizeof(Value));
    return RDCRASH_ERR_NONE;
}

} // namespace

rdcrash_error_t rdcrash_async_mobject_read_uint8(const rdcrash_async_mobject* mobj, std::uint64_t task_address,
                                                 std::int64_t offset, std::uint8_t* result) {
    return readValue(mobj, task_address, offset, result);
}

// The value is swapped in place only after a successful read, so a failure leaves the caller's old
// value as it was. The 32-bit and 64-bit reads keep the same rule.
rdcrash_error_t rdcrash_async_mobject_read_uint16(const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder,
                                                  std::uint64_t task_address, std::int64_t offset,
                                                  std::uint16_t* result) {
    const rdcrash_error_t error = readValue(mobj, task_address, offset, result);
    if (error == RDCRASH_ERR_NONE) {
        *result = byteorder->swap16(*result);
    }
    return error;
}

rdcrash_error_t rdcrash_async_mobject_read_uint32(const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder,
                                                  std::uint64_t task_address, std::int64_t offset,
                                                  std::uint32_t* result) {
    const rdcrash_error_t error = readValue(mobj, task_address, offset, result);
    if (error == RDCRASH_ERR_NONE) {
        *result = byteorder->swap32(*result);
    }
    return error;
}

rdcrash_error_t rdcrash_async_mobject_read_uint64(const rdcrash_async_mobject* mobj,
                                                  const rdcrash_async_byteorder* byteorder,
                                                  std::uint64_t task_address, std::int64_t offset,
                                                  std::uint64_t* result) {
    const rdcrash_error_t error = readValue(mobj, task_address, offset, result);
    if (error == RDCRASH_ERR_NONE) {
        *result = byteorder->swap64(*result);
    }
    return error;
}

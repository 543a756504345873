/*
 * Copies an image's table of unwinding entries, and the stretch of entries that table spans, into
 * memory objects of their own. The init function maps the table, takes the first and last entry
 * addresses from it, measures the last entry and copies everything between; ready is set only once
 * both objects exist. The free function relies on that flag.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfFrameCopy.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfEncoding.h"

namespace {

// Beyond this the image's entries are read from the task instead: no image's unwinding tables come close.
constexpr std::uint64_t kMaximumEntriesBytes = 64U << 20;

// The length of the entry at `address`, its length field included.
rdcrash_error_t entryLength(const rdcrash_async_elf* image, std::uint64_t address, std::uint64_t* total) {
    std::uint32_t length32 = 0;
    rdcrash_error_t error = rdcrash_async_task_read_uint32(image->task, image->byteorder, address, 0, &length32);
    // An all-ones length announces a 64-bit length in the next eight bytes. Otherwise the total is
    // the value plus its own four bytes: 0x14 gives 0x18.
    if (error != RDCRASH_ERR_NONE || length32 != 0xFFFFFFFFU) {
        *total = std::uint64_t{length32} + 4;
        return error;
    }
    std::uint64_t length64 = 0;
    error = rdcrash_async_task_read_uint64(image->task, image->byteorder, address, 4, &length64);
    // Tested before the 12 bytes of the long length field are added, so the sum cannot wrap.
    if (length64 > kMaximumEntriesBytes) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    *total = length64 + 12;
    return error;
}

bool copyEntries(rdcrash_async_dwarf_frame_copy* copy, const rdcrash_async_elf* image) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t last_length = 0;
    const rdcrash_error_t error =
        image->is64 ? rdcrash::async::rdcrash_nasync_dwarf_eh_frame_hdr_extent<std::uint64_t>(&copy->hdr,
                                                                                              image->byteorder,
                                                                                              &first, &last)
                    : rdcrash::async::rdcrash_nasync_dwarf_eh_frame_hdr_extent<std::uint32_t>(&copy->hdr,
                                                                                              image->byteorder,
                                                                                              &first, &last);
    // The order matters: once last_length is known to be within the limit, the final subtraction
    // cannot wrap, and no sum that could overflow is formed.
    if (error != RDCRASH_ERR_NONE || last < first || entryLength(image, last, &last_length) != RDCRASH_ERR_NONE
        || last_length > kMaximumEntriesBytes || last - first > kMaximumEntriesBytes - last_length) {
        return false;
    }
    // Reaches to the end of the last entry, not its start: 0x1000 to 0x1400 with a last length of
    // 0x18 copies 0x418 bytes.
    return rdcrash_async_mobject_init(&copy->entries, image->task, first, last - first + last_length, true)
           == RDCRASH_ERR_NONE;
}

} // namespace

void rdcrash_nasync_dwarf_frame_copy_init(rdcrash_async_dwarf_frame_copy* copy, const rdcrash_async_elf* image) {
    *copy = rdcrash_async_dwarf_frame_copy{};
    if (rdcrash_async_elf_map_eh_frame_hdr(image, &copy->hdr) != RDCRASH_ERR_NONE) {
        return;
    }
    if (!copyEntries(copy, image)) {
        // Has to be released here, since the free function skips a copy that is not ready.
        rdcrash_async_mobject_free(&copy->hdr);
        return;
    }
    copy->ready = true;
}

void rdcrash_nasync_dwarf_frame_copy_free(rdcrash_async_dwarf_frame_copy* copy) {
    if (copy->ready) {
        rdcrash_async_mobject_free(&copy->hdr);
        rdcrash_async_mobject_free(&copy->entries);
    }
    // Makes a second call do nothing.
    copy->ready = false;
}

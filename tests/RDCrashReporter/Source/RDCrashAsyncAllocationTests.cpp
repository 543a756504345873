// The crash-time readers run while the process dies, where the heap may be corrupt or locked: none may allocate.
// This program replaces the C allocator (Support/AllocationCounter) to count calls while they run.

#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include "Support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <gnu/libc-version.h>

namespace {

void keepSymbol(std::uint64_t address, const char* name, void* context) {
    *static_cast<std::uint64_t*>(context) = address + rdcrash_async_strnlen(name, 256);
}

TEST(AsyncAllocation, ImageListWalksMemoryObjectsAndElfLookupsCallNoAllocator) {
    rdcrash_async_image_list list;
    ASSERT_EQ(rdcrash_nasync_image_list_init(&list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
    rdcrash_nasync_image_list_sync_loaded(&list);
    const auto libcCode = reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version);

    AllocationCounter counter;
    rdcrash_async_image_list_set_reading(&list, true);
    int images = 0;
    for (rdcrash_async_image* image = rdcrash_async_image_list_next(&list, nullptr); image != nullptr;
         image = rdcrash_async_image_list_next(&list, image)) {
        images++;
    }
    rdcrash_async_image* libc = rdcrash_async_image_containing_address(&list, libcCode);
    std::uint64_t found = 0;
    rdcrash_error_t lookup = RDCRASH_ERR_UNKNOWN;
    rdcrash_error_t frameTable = RDCRASH_ERR_UNKNOWN;
    if (libc != nullptr) {
        lookup = rdcrash_async_elf_find_symbol_by_pc(&libc->elf, libcCode + 1, keepSymbol, &found);
        rdcrash_async_mobject table{};
        frameTable = rdcrash_async_elf_map_eh_frame_hdr(&libc->elf, &table);
        rdcrash_async_mobject_free(&table);
    }
    rdcrash_async_image_list_set_reading(&list, false);
    std::uint8_t bytes[8];
    const rdcrash_error_t unmapped = rdcrash_async_task_memcpy(rdcrash_async_task_self(), 8, 0, bytes, sizeof bytes);
    EXPECT_EQ(counter.stop(), 0);

    EXPECT_GE(images, 3);
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(lookup, RDCRASH_ERR_NONE);
    EXPECT_NE(found, 0U);
    EXPECT_EQ(frameTable, RDCRASH_ERR_NONE);
    EXPECT_EQ(unmapped, RDCRASH_ERR_NOT_FOUND);
    rdcrash_nasync_image_list_free(&list);
}

} // namespace

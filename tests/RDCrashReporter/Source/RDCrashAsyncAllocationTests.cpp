// The crash-time readers run while the process dies, where the heap may be corrupt or locked: none may allocate.
// This program replaces the C allocator (Support/AllocationCounter) to count calls while they run.

#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"
#include "RDCrashReporter/Source/Crash/RDCrashAbortMessage.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

#include "Support/AllocationCounter.h"
#include "Support/MachOFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gnu/libc-version.h>

namespace {

// Overwrites the integer behind context with the address plus the name's length, read to at most
// 256 bytes, so both results are used without a copy that could itself allocate. Only the last
// symbol reported shows in the value, which the tests check just for not being zero.
void keepSymbol(std::uint64_t address, const char* name, void* context) {
    *static_cast<std::uint64_t*>(context) = address + rdcrash_async_strnlen(name, 256);
}

TEST(AsyncAllocation, ImageListWalksMemoryObjectsAndElfLookupsCallNoAllocator) {
    // The list is built and filled before the counter starts, because the rule covers the readers
    // that run at crash time and not this preparation.
    rdcrash_async_image_list list;
    ASSERT_EQ(rdcrash_nasync_image_list_init(&list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
    rdcrash_nasync_image_list_sync_loaded(&list);
    const auto libcCode = reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version);

    // Results stay in plain locals until stop(), and the assertions follow it: a failing assertion
    // builds its message on the heap and would be counted.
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
        // The + 1 moves the address off the function's first byte, so the lookup has to find the
        // symbol that covers it and not just one that starts there.
        lookup = rdcrash_async_elf_symbols_find(&libc->symbols, libcCode + 1, keepSymbol, &found);
        rdcrash_async_mobject table{};
        frameTable = rdcrash_async_elf_map_eh_frame_hdr(&libc->elf, &table);
        rdcrash_async_mobject_free(&table);
    }
    rdcrash_async_image_list_set_reading(&list, false);
    std::uint8_t bytes[8];
    // Address 8 lies in the lowest page, which is not mapped, so the copy has to report an error
    // where a plain read would fault.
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

TEST(AsyncAllocation, MachOMetadataAndSymbolLookupsCallNoAllocator) {
    // The symbols come from the unstripped fixture while the stripped one is loaded. Their values
    // serve as run-time addresses with no rebasing, which holds only while OwnAddress puts the
    // image where it was linked.
    const std::vector<NmSymbol> symbols = nmSymbols(machOFixturePath("metadata-x86_64"));
    LoadedMachO loaded("metadata-x86_64-stripped", LoadedMachO::Placement::OwnAddress);
    ASSERT_TRUE(loaded.loaded());
    rdcrash_async_image_list list;
    ASSERT_EQ(rdcrash_nasync_image_list_init(&list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
    ASSERT_EQ(rdcrash_nasync_image_list_append(&list, loaded.header(), "metadata"), RDCRASH_ERR_NONE);
    std::vector<std::uint64_t> addresses;
    // Collected ahead of the counter because the vector allocates as it grows; the + 1 again
    // points inside the function.
    for (const NmSymbol& symbol : symbols) {
        addresses.push_back(symbol.value + 1);
    }

    AllocationCounter counter;
    rdcrash_async_image_list_set_reading(&list, true);
    rdcrash_async_objc_cache cache;
    rdcrash_async_symbol_cache_init(&cache);
    std::uint64_t checksum = 0;
    int named = 0;
    for (const std::uint64_t address : addresses) {
        const rdcrash_async_image* image = rdcrash_async_image_containing_address(&list, address);
        // An address outside the image or without a symbol is passed over, not failed: the
        // stripped image need not name every one, and the test asks for six.
        if (image != nullptr
            && rdcrash_async_find_symbol(image, RDCRASH_ASYNC_SYMBOL_STRATEGY_ALL, &cache, address, keepSymbol,
                                         &checksum)
                   == RDCRASH_ERR_NONE) {
            named++;
        }
    }
    rdcrash_async_mobject section{};
    // The fixture is the one image appended to this list, so the first image is the one whose
    // section is wanted.
    const rdcrash_async_image* image = rdcrash_async_image_list_next(&list, nullptr);
    const rdcrash_error_t mapped = rdcrash_async_macho_map_section(&image->macho, "__TEXT", "__unwind_info", &section);
    rdcrash_async_mobject_free(&section);
    rdcrash_async_symbol_cache_free(&cache);
    rdcrash_async_image_list_set_reading(&list, false);
    EXPECT_EQ(counter.stop(), 0);

    EXPECT_GE(named, 6);
    EXPECT_NE(checksum, 0U);
    EXPECT_EQ(mapped, RDCRASH_ERR_NONE);
    rdcrash_nasync_image_list_free(&list);
}

// Carries the image list into the walk's callback and the frame count back out, since the callback
// receives a single untyped pointer.
struct WalkContext {
    rdcrash_async_image_list* images;
    int frames;
};

rdcrash_error_t walkAll(rdcrash_async_thread_state* state, void* context) {
    auto* walk = static_cast<WalkContext*>(context);
    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), state, walk->images);
    // The limit of 256 ends the walk even if the cursor never reports an end.
    while (walk->frames < 256 && rdframe_cursor_next(&cursor) == RDFRAME_OK) {
        walk->frames++;
    }
    rdframe_cursor_free(&cursor);
    return RDCRASH_ERR_NONE;
}

TEST(AsyncAllocation, CapturingAndWalkingTheCallingStackCallNoAllocator) {
    rdcrash_async_image_list list;
    ASSERT_EQ(rdcrash_nasync_image_list_init(&list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
    rdcrash_nasync_image_list_sync_loaded(&list);
    WalkContext walk{&list, 0};

    AllocationCounter counter;
    // The walk happens inside this call, in the callback, so capturing the registers, setting up
    // the cursor, stepping it and freeing it all fall within the counted stretch.
    rdcrash_async_thread_state_current(walkAll, &walk);
    EXPECT_EQ(counter.stop(), 0);

    // This test, the test framework's frames, main and the C library's start.
    EXPECT_GE(walk.frames, 8);
    rdcrash_nasync_image_list_free(&list);
}

TEST(AsyncAllocation, StoppingAndWalkingAnotherThreadCallNoAllocator) {
    rdcrash_async_image_list list;
    ASSERT_EQ(rdcrash_nasync_image_list_init(&list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
    rdcrash_nasync_image_list_sync_loaded(&list);
    ASSERT_TRUE(rdcrash_thread_suspension_prepare());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::atomic<pid_t> blockedId{0};
    std::thread blocked([&] {
        blockedId = static_cast<pid_t>(gettid());
        char byte = 0;
        EXPECT_EQ(read(ends[0], &byte, 1), 1);
    });
    // The thread stores its id before it calls read, so the stop below may catch it on either side
    // of that call. Its body and the start frames are on the stack in both cases.
    while (blockedId == 0) {
    }
    static rdcrash_thread_suspension suspension;
    int frames = 0;

    AllocationCounter counter;
    // Until the resume, a stopped thread could be holding the heap's lock. Nothing in between may
    // allocate or assert, as waiting for that lock would never end.
    rdcrash_thread_suspension_stop_others(&suspension);
    rdframe_cursor cursor;
    const rdframe_status_t status =
        rdframe_cursor_thread_init(&cursor, rdcrash_async_task_self(), blockedId, &suspension, &list);
    while (status == RDFRAME_OK && frames < 256 && rdframe_cursor_next(&cursor) == RDFRAME_OK) {
        frames++;
    }
    rdcrash_thread_suspension_resume(&suspension);
    // Stopping the counter after the resume puts the resume under the rule as well.
    const int allocations = counter.stop();

    // The byte ends the thread's read, so it must be written before the join. The check does not
    // return on failure, because leaving with the thread still joinable would terminate the
    // program.
    EXPECT_EQ(write(ends[1], "x", 1), 1);
    blocked.join();
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(status, RDFRAME_OK);
    // The thread's body, std::thread's start and the C library's thread start at least.
    EXPECT_GE(frames, 3);
    rdcrash_nasync_image_list_free(&list);
}

// A message block as the C library lays it out: its whole size, then the zero-terminated text.
std::vector<std::uint8_t> abortMessageBlock(const std::string& text) {
    std::vector<std::uint8_t> block(sizeof(std::uint32_t) + text.size() + 1);
    // The size counts its own four bytes and the terminator: the 17 characters of "assertion
    // failed\n" give 4 + 17 + 1 = 22.
    const auto size = static_cast<std::uint32_t>(block.size());
    std::memcpy(block.data(), &size, sizeof size);
    std::memcpy(block.data() + sizeof size, text.c_str(), text.size() + 1);
    return block;
}

TEST(AsyncAllocation, AbortMessageIsReadWithoutAllocatingAndCutAtItsLimit) {
    const std::string longText(2000, 'x');
    std::vector<std::uint8_t> shortBlock = abortMessageBlock("assertion failed\n");
    std::vector<std::uint8_t> longBlock = abortMessageBlock(longText);
    // The reader takes the address of a pointer to the block, not of the block itself. The null
    // entry stands for a pointer that exists but has not been set, unlike the slot address 0 in
    // the last call.
    std::uint8_t* pointers[] = {shortBlock.data(), longBlock.data(), nullptr};
    const auto slotOf = [&](int index) { return reinterpret_cast<std::uint64_t>(&pointers[index]); };
    char messages[4][RDCrashAbortMessageMaximumLength + 1];

    AllocationCounter counter;
    const bool found[] = {rdcrash_async_abort_message(slotOf(0), messages[0]),
                          rdcrash_async_abort_message(slotOf(1), messages[1]),
                          rdcrash_async_abort_message(slotOf(2), messages[2]),
                          rdcrash_async_abort_message(0, messages[3])};
    EXPECT_EQ(counter.stop(), 0);

    EXPECT_TRUE(found[0]);
    EXPECT_STREQ(messages[0], "assertion failed\n");
    EXPECT_TRUE(found[1]);
    // Building the string from the buffer also shows that the cut text is terminated within its
    // one extra byte.
    EXPECT_EQ(std::string(messages[1]), longText.substr(0, RDCrashAbortMessageMaximumLength));
    EXPECT_FALSE(found[2]) << "no message left yet";
    EXPECT_FALSE(found[3]) << "a C library without one";
}

} // namespace

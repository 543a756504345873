// The stack window: one read serves the ranges it holds, a stack that ends within it keeps its readable part, and
// ranges beyond the readable memory or longer than the window are refused.

#include "RDCrashReporter/Source/Async/RDCrashAsyncStackWindow.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>

namespace {

TEST(StackWindow, ServesItsCopyUntilARangeLiesOutsideAndStopsAtUnreadableMemory) {
    const std::size_t page = rdcrash_async_page_size();
    // Readable pages one longer than the window, then an unmapped one: a stack that ends inside the window.
    const std::size_t readable = (kStackWindowBytes + page - 1) / page * page + page;
    auto* pages = static_cast<std::uint8_t*>(
        mmap(nullptr, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(munmap(pages + readable, page), 0);
    for (std::size_t index = 0; index < readable; index++) {
        pages[index] = static_cast<std::uint8_t>(index);
    }
    const auto base = reinterpret_cast<std::uintptr_t>(pages);
    const rdcrash_task_t task = rdcrash_async_task_self();
    rdcrash_async_stack_window window;
    rdcrash_async_stack_window_init(&window);

    const rdcrash_async_mobject* first = rdcrash_async_stack_window_read(&window, task, base + 16, 8);
    ASSERT_NE(first, nullptr);
    std::uint8_t value = 0;
    ASSERT_EQ(rdcrash_async_mobject_read_uint8(first, base + 16, 0, &value), RDCRASH_ERR_NONE);
    EXPECT_EQ(value, 16);
    // A later range inside the window comes from the copy, not from memory changed since.
    pages[200] = 0xEE;
    const rdcrash_async_mobject* again = rdcrash_async_stack_window_read(&window, task, base + 200, 8);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(rdcrash_async_mobject_read_uint8(again, base + 200, 0, &value), RDCRASH_ERR_NONE);
    EXPECT_EQ(value, 200);
    // Beyond the window: copied anew from there.
    const rdcrash_async_mobject* moved =
        rdcrash_async_stack_window_read(&window, task, base + 16 + kStackWindowBytes, 8);
    ASSERT_NE(moved, nullptr);

    // The last readable bytes before the unmapped page are served; a range running into it is not.
    EXPECT_NE(rdcrash_async_stack_window_read(&window, task, base + readable - 8, 8), nullptr);
    EXPECT_EQ(rdcrash_async_stack_window_read(&window, task, base + readable - 4, 8), nullptr);
    EXPECT_EQ(rdcrash_async_stack_window_read(&window, task, base + readable, 8), nullptr);
    EXPECT_EQ(rdcrash_async_stack_window_read(&window, task, base, kStackWindowBytes + 1), nullptr);
    ASSERT_EQ(munmap(pages, readable), 0);
}

} // namespace

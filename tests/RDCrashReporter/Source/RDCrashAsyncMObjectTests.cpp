/*
 * Checks that a memory object takes a private copy of a span of the task's memory and answers
 * reads by the original task addresses. The readable page holds bytes derived from their own
 * offsets, so an expected value follows directly from the address read. One test covers how much
 * of a span is copied when part of it is unreadable, the other the bounds rule that pointer
 * requests and integer reads both obey.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncMObject.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Two pages of which only the first is readable, filled with its offsets. The second stays reserved (PROT_NONE)
// so that no other mapping, such as a memory object's own copy, can take its place during the test.
class HalfMappedRange : public ::testing::Test {
protected:
    void SetUp() override {
        m_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapping = mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        m_base = static_cast<std::uint8_t*>(mapping);
        for (std::size_t index = 0; index < m_page; index++) {
            // The cast wraps at 256, so offset 20 holds 20 and offset 260 holds 4.
            m_base[index] = static_cast<std::uint8_t>(index);
        }
        ASSERT_EQ(mprotect(m_base + m_page, m_page, PROT_NONE), 0);
    }
    void TearDown() override { munmap(m_base, 2 * m_page); }

    std::uint64_t address(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(m_base) + offset; }

    std::size_t m_page = 0;
    std::uint8_t* m_base = nullptr;
};

TEST_F(HalfMappedRange, WithoutRequireFullTheObjectCoversTheReadablePrefix) {
    rdcrash_async_mobject object{};
    ASSERT_EQ(rdcrash_async_mobject_init(&object, rdcrash_async_task_self(), address(16), 2 * m_page, false),
              RDCRASH_ERR_NONE);
    // The span starts 16 bytes into the readable page, so with 4096-byte pages 4080 of the
    // requested 8192 bytes remain.
    EXPECT_EQ(rdcrash_async_mobject_length(&object), m_page - 16);
    EXPECT_EQ(rdcrash_async_mobject_base_address(&object), address(16));
    std::uint8_t byte = 0;
    EXPECT_EQ(rdcrash_async_mobject_read_uint8(&object, address(20), 0, &byte), RDCRASH_ERR_NONE);
    EXPECT_EQ(byte, 20);
    // The copy is private: changing the source does not change what the object reads.
    m_base[20] = 99;
    EXPECT_EQ(rdcrash_async_mobject_read_uint8(&object, address(20), 0, &byte), RDCRASH_ERR_NONE);
    EXPECT_EQ(byte, 20);
    rdcrash_async_mobject_free(&object);

    // With the full length required, the same span is refused instead of shortened. A start on the
    // unreadable page leaves no prefix to cover, and a zero length is refused with the same error.
    EXPECT_EQ(rdcrash_async_mobject_init(&object, rdcrash_async_task_self(), address(16), 2 * m_page, true),
              RDCRASH_ERR_NO_MEMORY);
    EXPECT_EQ(rdcrash_async_mobject_init(&object, rdcrash_async_task_self(), address(m_page), 8, false),
              RDCRASH_ERR_NO_MEMORY);
    EXPECT_EQ(rdcrash_async_mobject_init(&object, rdcrash_async_task_self(), address(0), 0, false),
              RDCRASH_ERR_NO_MEMORY);
}

TEST_F(HalfMappedRange, BoundsRuleAcceptsSpansEndingAtTheEndAndNothingPast) {
    rdcrash_async_mobject object{};
    ASSERT_EQ(rdcrash_async_mobject_init(&object, rdcrash_async_task_self(), address(100), 100, true),
              RDCRASH_ERR_NONE);
    // The object holds offsets 100 to 199. A length of 100 ends exactly at 200 and passes; 101
    // reaches one byte further.
    EXPECT_NE(rdcrash_async_mobject_remap_address(&object, address(100), 0, 100), nullptr);
    EXPECT_EQ(rdcrash_async_mobject_remap_address(&object, address(100), 0, 101), nullptr);
    // The offset is applied before the check: 150 - 50 is the first byte held, while 150 - 51 is
    // 99, just before it. The extreme values that follow must not wrap round into the span.
    EXPECT_NE(rdcrash_async_mobject_remap_address(&object, address(150), -50, 4), nullptr);
    EXPECT_EQ(rdcrash_async_mobject_remap_address(&object, address(150), -51, 4), nullptr);
    EXPECT_EQ(rdcrash_async_mobject_remap_address(&object, address(150), INT64_MIN, 4), nullptr);
    EXPECT_EQ(rdcrash_async_mobject_remap_address(&object, UINT64_MAX, 1, 1), nullptr);
    EXPECT_EQ(rdcrash_async_mobject_remap_address(&object, address(100), 0, UINT64_MAX), nullptr);

    std::uint32_t word = 0;
    EXPECT_EQ(rdcrash_async_mobject_read_uint32(&object, &rdcrash_async_byteorder_swapped, address(100), 0, &word),
              RDCRASH_ERR_NONE);
    // Bytes 100 to 103 are 0x64 to 0x67. The swapped order makes the lowest address the most
    // significant byte.
    EXPECT_EQ(word, 0x64656667U);
    std::uint64_t wide = 0;
    // Eight bytes from 196 would end at 204, past 200. Two bytes from 198 end exactly at 200, and
    // the direct order reads 0xC6, 0xC7 as 0xC7C6.
    EXPECT_EQ(rdcrash_async_mobject_read_uint64(&object, &rdcrash_async_byteorder_direct, address(196), 0, &wide),
              RDCRASH_ERR_INVALID_ARGUMENT);
    std::uint16_t half = 0;
    EXPECT_EQ(rdcrash_async_mobject_read_uint16(&object, &rdcrash_async_byteorder_direct, address(198), 0, &half),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(half, 0xC7C6);
    rdcrash_async_mobject_free(&object);
}

} // namespace

// The frame walker's decisions on hand-made stacks: the first step, the end of the stack, the frame-pointer chain
// and what a frame-pointer step cannot restore.

#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::uint64_t kOutsideImages = 0x10000;  // no image is loaded in the first pages above the page size

class FrameWalker : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rdcrash_nasync_image_list_init(&m_images, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
        rdcrash_nasync_image_list_sync_loaded(&m_images);
        rdcrash_async_thread_state_init(&m_state, RDCRASH_CPU_TYPE_X86_64);
    }
    void TearDown() override { rdcrash_nasync_image_list_free(&m_images); }

    rdcrash_async_image_list m_images;
    rdcrash_async_thread_state m_state;
};

TEST_F(FrameWalker, FirstStepIsTheInitialStateItself) {
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_PC, kOutsideImages);
    rdcrash_async_thread_state_set_reg(&m_state, 3, 77);
    rdframe_cursor cursor;
    ASSERT_EQ(rdframe_cursor_init(&cursor, rdcrash_async_task_self(), &m_state, &m_images), RDFRAME_OK);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    std::uint64_t value = 0;
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, 3, &value), RDFRAME_OK);
    EXPECT_EQ(value, 77U);
    EXPECT_EQ(rdframe_cursor_get_reg(&cursor, 4, &value), RDFRAME_NOT_SUPPORTED);
    EXPECT_EQ(std::string(rdframe_cursor_get_regname(&cursor, 0)), "rip");
    EXPECT_EQ(rdframe_cursor_get_regcount(&cursor), 18U);
    // No frame pointer: no reader can step.
    EXPECT_EQ(rdframe_cursor_next(&cursor), RDFRAME_BAD_FRAME);
    rdframe_cursor_free(&cursor);
}

TEST_F(FrameWalker, FramePointerChainOutsideImagesEndsAtAZeroFramePointer) {
    // Two frame records, each (caller's fp, return address), higher in memory as the chain goes outward.
    std::uint64_t records[4] = {};
    records[0] = reinterpret_cast<std::uintptr_t>(&records[2]);
    records[1] = kOutsideImages + 0x10;
    records[2] = 0;
    records[3] = kOutsideImages + 0x20;
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_PC, kOutsideImages);
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_FP, reinterpret_cast<std::uintptr_t>(&records[0]));
    rdcrash_async_thread_state_set_reg(&m_state, 3, 1);

    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), &m_state, &m_images);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    std::uint64_t pc = 0;
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, RDCRASH_REG_PC, &pc), RDFRAME_OK);
    EXPECT_EQ(pc, kOutsideImages + 0x10);
    std::uint64_t value = 0;
    EXPECT_EQ(rdframe_cursor_get_reg(&cursor, 3, &value), RDFRAME_NOT_SUPPORTED);
    EXPECT_EQ(rdframe_cursor_get_reg(&cursor, RDCRASH_REG_SP, &value), RDFRAME_NOT_SUPPORTED);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, RDCRASH_REG_PC, &pc), RDFRAME_OK);
    EXPECT_EQ(pc, kOutsideImages + 0x20);
    EXPECT_EQ(rdframe_cursor_next(&cursor), RDFRAME_NO_FRAME);
}

TEST_F(FrameWalker, ChainRunningBackwardsIsACorruptedFrame) {
    std::uint64_t records[4] = {};
    // The second record points back below the first.
    records[2] = reinterpret_cast<std::uintptr_t>(&records[0]);
    records[3] = kOutsideImages + 0x20;
    records[0] = reinterpret_cast<std::uintptr_t>(&records[0]) - 64;
    records[1] = kOutsideImages + 0x30;
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_PC, kOutsideImages);
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_FP, reinterpret_cast<std::uintptr_t>(&records[2]));

    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), &m_state, &m_images);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    EXPECT_EQ(rdframe_cursor_next(&cursor), RDFRAME_BAD_FRAME);
}

rdframe_status_t lowPc(rdcrash_task_t, rdcrash_async_image_list*, const rdframe_stackframe_t* current,
                       const rdframe_stackframe_t*, rdframe_stackframe_t* next) {
    *next = *current;
    rdcrash_async_thread_state_set_reg(&next->thread_state, RDCRASH_REG_PC, rdcrash_async_page_size());
    return RDFRAME_OK;
}

rdframe_status_t unsupported(rdcrash_task_t, rdcrash_async_image_list*, const rdframe_stackframe_t*,
                             const rdframe_stackframe_t*, rdframe_stackframe_t*) {
    return RDFRAME_NOT_SUPPORTED;
}

TEST_F(FrameWalker, StepsEndOnALowPcAndReportTheLastReadersFailure) {
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_PC, kOutsideImages);
    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), &m_state, &m_images);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    const rdframe_cursor_frame_reader_t low[] = {unsupported, lowPc};
    EXPECT_EQ(rdframe_cursor_next_with_readers(&cursor, low, 2), RDFRAME_NO_FRAME);
    const rdframe_cursor_frame_reader_t none[] = {unsupported, unsupported};
    EXPECT_EQ(rdframe_cursor_next_with_readers(&cursor, none, 2), RDFRAME_NOT_SUPPORTED);
    EXPECT_EQ(rdframe_cursor_next_with_readers(&cursor, none, 0), RDFRAME_INVALID_ARGUMENT);
}

TEST(FrameStatus, MessagesOfEveryStatus) {
    EXPECT_STREQ(rdframe_strerror(RDFRAME_OK), "No error");
    EXPECT_STREQ(rdframe_strerror(RDFRAME_NO_FRAME), "No frames are available");
    EXPECT_STREQ(rdframe_strerror(RDFRAME_BAD_REGISTER), "Invalid register");
    EXPECT_STREQ(rdframe_strerror(static_cast<rdframe_status_t>(8)), "Unhandled error code");
}

} // namespace

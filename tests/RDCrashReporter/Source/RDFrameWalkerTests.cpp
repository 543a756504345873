// The frame walker's decisions on hand-made stacks: the first step, the end of the stack, the frame-pointer chain
// and what a frame-pointer step cannot restore.

#include "RDCrashReporter/Source/Async/RDFrameWalker.h"
#include "RDCrashReporter/Source/Crash/RDCrashThreadSuspension.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint64_t kOutsideImages = 0x10000;  // no image is loaded in the first pages above the page size

// Gives each test the list of images loaded in this process and an x86-64 thread state in which no
// register is set yet. A test sets only the registers it needs, and reading one left unset reports
// it as not supported.
class FrameWalker : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rdcrash_nasync_image_list_init(&m_images, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
        // The list must be initialised before the loaded images are entered into it.
        rdcrash_nasync_image_list_sync_loaded(&m_images);
        rdcrash_async_thread_state_init(&m_state, RDCRASH_CPU_TYPE_X86_64);
    }
    void TearDown() override { rdcrash_nasync_image_list_free(&m_images); }

    rdcrash_async_image_list m_images;
    rdcrash_async_thread_state m_state;
};

// Initialising the cursor yields no frame yet. The first step delivers the given registers
// unchanged, and only the second one has to unwind.
TEST_F(FrameWalker, FirstStepIsTheInitialStateItself) {
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_PC, kOutsideImages);
    rdcrash_async_thread_state_set_reg(&m_state, 3, 77);
    rdframe_cursor cursor;
    ASSERT_EQ(rdframe_cursor_init(&cursor, rdcrash_async_task_self(), &m_state, &m_images), RDFRAME_OK);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    std::uint64_t value = 0;
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, 3, &value), RDFRAME_OK);
    EXPECT_EQ(value, 77U);
    // Register 4 was never set, so the cursor reports that instead of returning a stale or zero
    // value.
    EXPECT_EQ(rdframe_cursor_get_reg(&cursor, 4, &value), RDFRAME_NOT_SUPPORTED);
    EXPECT_EQ(std::string(rdframe_cursor_get_regname(&cursor, 0)), "rip");
    EXPECT_EQ(rdframe_cursor_get_regcount(&cursor), 18U);
    // No frame pointer: no reader can step.
    EXPECT_EQ(rdframe_cursor_next(&cursor), RDFRAME_BAD_FRAME);
    rdframe_cursor_free(&cursor);
}

// Walks from the given state through both records. The last record has a zero frame pointer but
// still a return address, so it yields one more frame, and only the step after that reports the
// end.
TEST_F(FrameWalker, FramePointerChainOutsideImagesEndsAtAZeroFramePointer) {
    // Two frame records, each (caller's fp, return address), higher in memory as the chain goes outward.
    std::uint64_t records[4] = {};
    // The first record links to the second, which lies 16 bytes higher, the direction in which
    // callers' frames lie on a stack that grows down.
    records[0] = reinterpret_cast<std::uintptr_t>(&records[2]);
    records[1] = kOutsideImages + 0x10;
    records[2] = 0;
    records[3] = kOutsideImages + 0x20;
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_PC, kOutsideImages);
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_FP, reinterpret_cast<std::uintptr_t>(&records[0]));
    // Set only to show that it is gone after the first frame-pointer step.
    rdcrash_async_thread_state_set_reg(&m_state, 3, 1);

    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), &m_state, &m_images);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    std::uint64_t pc = 0;
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, RDCRASH_REG_PC, &pc), RDFRAME_OK);
    EXPECT_EQ(pc, kOutsideImages + 0x10);
    std::uint64_t value = 0;
    // A frame record holds nothing but a frame pointer and a return address. Other registers of
    // the caller are unknown, and passing on the callee's values would be wrong.
    EXPECT_EQ(rdframe_cursor_get_reg(&cursor, 3, &value), RDFRAME_NOT_SUPPORTED);
    EXPECT_EQ(rdframe_cursor_get_reg(&cursor, RDCRASH_REG_SP, &value), RDFRAME_NOT_SUPPORTED);
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, RDCRASH_REG_PC, &pc), RDFRAME_OK);
    EXPECT_EQ(pc, kOutsideImages + 0x20);
    // A frame pointer of zero is the regular end, unlike the one never set in the test above,
    // which gives a bad frame.
    EXPECT_EQ(rdframe_cursor_next(&cursor), RDFRAME_NO_FRAME);
}

// The walk starts at the upper record and follows it to the lower one. That step still succeeds,
// with its pc taken from the upper record, and the error comes when the walk would go on from a
// frame pointer that has moved down.
TEST_F(FrameWalker, ChainRunningBackwardsIsACorruptedFrame) {
    std::uint64_t records[4] = {};
    // The second record points back below the first.
    records[2] = reinterpret_cast<std::uintptr_t>(&records[0]);
    records[3] = kOutsideImages + 0x20;
    // The lower record is readable, with a non-zero link and a plausible return address, so the
    // direction of the chain is what gives it away and not a zero.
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

// A reader that always succeeds but leaves the pc at exactly one page. Ending the walk is then up
// to the cursor's own check, and the value tests its limit.
rdframe_status_t lowPc(rdcrash_task_t, rdcrash_async_image_list*, const rdframe_stackframe_t* current,
                       const rdframe_stackframe_t*, rdframe_stackframe_t* next) {
    *next = *current;
    rdcrash_async_thread_state_set_reg(&next->thread_state, RDCRASH_REG_PC, rdcrash_async_page_size());
    return RDFRAME_OK;
}

// A reader that always declines, so the cursor has to try the next one or give up.
rdframe_status_t unsupported(rdcrash_task_t, rdcrash_async_image_list*, const rdframe_stackframe_t*,
                             const rdframe_stackframe_t*, rdframe_stackframe_t*) {
    return RDFRAME_NOT_SUPPORTED;
}

TEST_F(FrameWalker, StepsEndOnALowPcAndReportTheLastReadersFailure) {
    rdcrash_async_thread_state_set_reg(&m_state, RDCRASH_REG_PC, kOutsideImages);
    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), &m_state, &m_images);
    // This uses up the initial state, so the steps below have to ask the readers.
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    const rdframe_cursor_frame_reader_t low[] = {unsupported, lowPc};
    // The first reader declines and the second answers with the low pc, which is turned into the
    // end of the stack.
    EXPECT_EQ(rdframe_cursor_next_with_readers(&cursor, low, 2), RDFRAME_NO_FRAME);
    const rdframe_cursor_frame_reader_t none[] = {unsupported, unsupported};
    // The end reported just before does not stick: the cursor asks the new readers and passes on
    // their failure.
    EXPECT_EQ(rdframe_cursor_next_with_readers(&cursor, none, 2), RDFRAME_NOT_SUPPORTED);
    // With no readers there is no failure to pass on, so the call itself is rejected.
    EXPECT_EQ(rdframe_cursor_next_with_readers(&cursor, none, 0), RDFRAME_INVALID_ARGUMENT);
}

// Stops two spinning threads, one that answers the stopping signal and one that blocks it, and
// starts a cursor for each and for the calling thread. Only the thread whose registers were
// collected can be walked.
TEST_F(FrameWalker, AnotherThreadStartsAtTheRegistersItsStopCollectedAndOneWithoutThemIsAnInternalError) {
    ASSERT_TRUE(rdcrash_thread_suspension_prepare());
    std::atomic<bool> stop{false};
    std::atomic<pid_t> answeringId{0};
    std::atomic<pid_t> silentId{0};
    std::thread answering([&] {
        answeringId = static_cast<pid_t>(gettid());
        while (!stop) {
        }
    });
    // Blocks the stopping signal, so its stop never answers.
    std::thread silent([&] {
        sigset_t stopSignal;
        sigemptyset(&stopSignal);
        sigaddset(&stopSignal, rdcrash_thread_suspension_signal());
        // The signal is blocked before the thread publishes its id. The other way round, the stop
        // could arrive in between and be answered.
        pthread_sigmask(SIG_BLOCK, &stopSignal, nullptr);
        silentId = static_cast<pid_t>(gettid());
        while (!stop) {
        }
    });
    // Both ids must be known before the stop, or a thread might not have reached its loop or its
    // signal mask yet.
    while (answeringId == 0 || silentId == 0) {
    }
    static rdcrash_thread_suspension suspension;
    rdcrash_thread_suspension_stop_others(&suspension);
    // Returns the status of the initialisation alone. The pc is written only if the first step
    // also succeeds, so it otherwise keeps the caller's zero.
    const auto startOf = [&](pid_t thread, std::uint64_t* pc) {
        rdframe_cursor cursor;
        const rdframe_status_t status =
            rdframe_cursor_thread_init(&cursor, rdcrash_async_task_self(), thread, &suspension, &m_images);
        if (status == RDFRAME_OK && rdframe_cursor_next(&cursor) == RDFRAME_OK) {
            rdframe_cursor_get_reg(&cursor, RDCRASH_REG_PC, pc);
            rdframe_cursor_free(&cursor);
        }
        return status;
    };
    std::uint64_t answeringPc = 0;
    std::uint64_t unused = 0;
    // Results are only stored while the threads are stopped. A failing expectation allocates and
    // prints, and could wait for a lock that a stopped thread holds.
    const rdframe_status_t ofAnswering = startOf(answeringId, &answeringPc);
    const rdframe_status_t ofSilent = startOf(silentId, &unused);
    const rdframe_status_t ofCaller = startOf(static_cast<pid_t>(gettid()), &unused);
    std::uint64_t collectedPc = 0;
    // Looks up the instruction pointer the stop saved for the answering thread, as an independent
    // value to compare with the cursor's.
    for (std::uint32_t index = 0; index < suspension.count; ++index) {
        if (suspension.threads[index].tid == answeringId) {
            collectedPc = static_cast<std::uint64_t>(suspension.threads[index].context.uc_mcontext.gregs[REG_RIP]);
        }
    }
    // Resuming comes before the flag and the joins, because a stopped thread cannot see the flag
    // and its join would never return.
    rdcrash_thread_suspension_resume(&suspension);
    stop = true;
    answering.join();
    silent.join();

    EXPECT_EQ(ofAnswering, RDFRAME_OK);
    // Both values start at zero, so without this check the comparison below would also pass if
    // neither had been found.
    EXPECT_NE(answeringPc, 0U);
    EXPECT_EQ(answeringPc, collectedPc);
    EXPECT_EQ(ofSilent, RDFRAME_INTERNAL_ERROR) << "its stop did not answer";
    EXPECT_EQ(ofCaller, RDFRAME_INTERNAL_ERROR) << "the caller is not among the stopped threads";
}

TEST(FrameStatus, MessagesOfEveryStatus) {
    EXPECT_STREQ(rdframe_strerror(RDFRAME_OK), "No error");
    EXPECT_STREQ(rdframe_strerror(RDFRAME_NO_FRAME), "No frames are available");
    EXPECT_STREQ(rdframe_strerror(RDFRAME_BAD_REGISTER), "Invalid register");
    // A number without a message of its own gets the general text and not a null pointer, so
    // callers can print the result directly.
    EXPECT_STREQ(rdframe_strerror(static_cast<rdframe_status_t>(8)), "Unhandled error code");
}

} // namespace

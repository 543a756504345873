#include "RDCrashReporter/Source/Async/RDCrashAsyncFile.h"

#include "Support/CrashTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

off_t sizeOnDisk(int descriptor) {
    struct stat status {};
    fstat(descriptor, &status);
    return status.st_size;
}

TEST(AsyncFile, LimitAcceptsWritesUpToItAndRefusesTheNextWhole) {
    MemoryAsyncFile memory;
    rdcrash_async_file_init(memory.file(), memory.descriptor(), 100);
    EXPECT_TRUE(rdcrash_async_file_write(memory.file(), Bytes(60, 'a').data(), 60));
    EXPECT_TRUE(rdcrash_async_file_write(memory.file(), Bytes(40, 'b').data(), 40));
    EXPECT_FALSE(rdcrash_async_file_write(memory.file(), "c", 1));
    EXPECT_EQ(memory.file()->total, 100U);

    Bytes expected(60, 'a');
    expected.insert(expected.end(), 40, 'b');
    EXPECT_EQ(memory.contents(), expected);
}

TEST(AsyncFile, RefusedWriteRefusesEveryLaterOneSoNothingLandsAfterTheGap) {
    MemoryAsyncFile memory;
    rdcrash_async_file_init(memory.file(), memory.descriptor(), 10);
    EXPECT_TRUE(rdcrash_async_file_write(memory.file(), "abc", 3));
    EXPECT_FALSE(rdcrash_async_file_write(memory.file(), Bytes(8, 'x').data(), 8));
    EXPECT_TRUE(memory.file()->truncated);
    EXPECT_FALSE(rdcrash_async_file_fits(memory.file(), 1));
    EXPECT_FALSE(rdcrash_async_file_write(memory.file(), "d", 1));
    EXPECT_EQ(memory.contents(), (Bytes{'a', 'b', 'c'}));
}

TEST(AsyncFile, LengthThatWouldWrapTheAcceptedTotalIsRefused) {
    MemoryAsyncFile memory;
    rdcrash_async_file_init(memory.file(), memory.descriptor(), 100);
    EXPECT_TRUE(rdcrash_async_file_write(memory.file(), "abc", 3));
    // total + length wraps around to below the limit; the write must still be refused, not attempted.
    EXPECT_FALSE(rdcrash_async_file_write(memory.file(), "d", SIZE_MAX - 1));
    EXPECT_EQ(memory.file()->total, 3U);
    EXPECT_EQ(memory.contents(), (Bytes{'a', 'b', 'c'}));
}

TEST(AsyncFile, WriteLargerThanTheBufferGoesStraightToTheDescriptorAfterTheBuffered) {
    MemoryAsyncFile memory;
    EXPECT_TRUE(rdcrash_async_file_write(memory.file(), "xy", 2));
    EXPECT_TRUE(rdcrash_async_file_write(memory.file(), Bytes(300, 'z').data(), 300));
    EXPECT_EQ(sizeOnDisk(memory.descriptor()), 302);
    EXPECT_EQ(memory.file()->buffered, 0U);

    Bytes expected{'x', 'y'};
    expected.insert(expected.end(), 300, 'z');
    EXPECT_EQ(memory.contents(), expected);
}

TEST(AsyncFile, WriteThatFitsTheBufferWaitsForFlush) {
    MemoryAsyncFile memory;
    EXPECT_TRUE(rdcrash_async_file_write(memory.file(), Bytes(255, 'q').data(), 255));
    EXPECT_EQ(sizeOnDisk(memory.descriptor()), 0);
    EXPECT_TRUE(rdcrash_async_file_flush(memory.file()));
    EXPECT_EQ(sizeOnDisk(memory.descriptor()), 255);
}

// The read end of a pipe whose write end is closed: every write to it fails with EBADF.
int descriptorRefusingWrites() {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return -1;
    }
    close(pipeEnds[1]);
    return pipeEnds[0];
}

TEST(AsyncFile, FailedDescriptorWriteIsReportedAndCloseStillReleasesTheDescriptor) {
    const int descriptor = descriptorRefusingWrites();
    rdcrash_async_file file;
    rdcrash_async_file_init(&file, descriptor, 0);
    EXPECT_TRUE(rdcrash_async_file_write(&file, "abc", 3));
    EXPECT_FALSE(rdcrash_async_file_flush(&file));
    EXPECT_FALSE(rdcrash_async_file_close(&file));
    // A failed last flush must not leak the descriptor.
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// A write the system refuses (a full disk, a size limit) leaves a gap: nothing lands after it, and the file's close
// says it is not whole even though the buffer is empty by then.
TEST(AsyncFile, WriteTheSystemRefusedLeavesTheFileFailedSoItsCloseSaysSo) {
    rdcrash_async_file file;
    rdcrash_async_file_init(&file, descriptorRefusingWrites(), 0);
    EXPECT_FALSE(rdcrash_async_file_write(&file, Bytes(300, 'z').data(), 300));
    EXPECT_FALSE(rdcrash_async_file_write(&file, "abc", 3));
    EXPECT_EQ(file.buffered, 0U);
    EXPECT_FALSE(rdcrash_async_file_close(&file));
}

} // namespace

/*
 * Fetches the C library's abort text in two stages: the address of its pointer is looked up ahead
 * of time, and the crash path follows it with reads that can fail, first to the block, then to its
 * size, then to the text.
 */
#include "RDCrashReporter/Source/Crash/RDCrashAbortMessage.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"

#include <dlfcn.h>

namespace {

// The text follows the block's 32-bit size.
constexpr std::uint64_t messageOffset = sizeof(std::uint32_t);

} // namespace

std::uint64_t rdcrash_nasync_abort_message_slot() {
    return reinterpret_cast<std::uint64_t>(dlsym(RTLD_DEFAULT, "__abort_msg"));
}

bool rdcrash_async_abort_message(std::uint64_t slot, char (&buffer)[RDCrashAbortMessageMaximumLength + 1]) {
    buffer[0] = '\0';
    const rdcrash_task_t task = rdcrash_async_task_self();
    std::uint64_t block = 0;
    std::uint32_t blockSize = 0;
    if (slot == 0 || rdcrash_async_task_memcpy(task, slot, 0, &block, sizeof block) != RDCRASH_ERR_NONE ||
        block == 0 || rdcrash_async_task_memcpy(task, block, 0, &blockSize, sizeof blockSize) != RDCRASH_ERR_NONE ||
        blockSize <= messageOffset) {
        return false;
    }
    // A block size of 30 leaves room for 26 bytes; one of 5000 leaves 4996, cut to 1024.
    const std::uint64_t room = blockSize - messageOffset;
    const std::size_t wanted = room < RDCrashAbortMessageMaximumLength ? room : RDCrashAbortMessageMaximumLength;
    const std::size_t copied = rdcrash_async_task_copy_prefix(task, block + messageOffset, buffer, wanted, nullptr);
    std::size_t length = 0;
    // The scan stops at `copied` when no zero was copied, so `length` is at most 1024, the
    // buffer's last index.
    while (length < copied && buffer[length] != '\0') {
        ++length;
    }
    buffer[length] = '\0';
    return length > 0;
}

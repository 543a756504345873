#define _GNU_SOURCE
#include "RDCrashReporter/Source/Async/RDCrashAsyncPipeCopy.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncStallFreeReads.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// RUNS-DURING-CRASH: everything in this file.

// A pipe holds 16 pages unless the system is short of pipe memory; a write it cannot take whole is taken in part,
// never blocked on (the pipe is non-blocking), and the copy goes on from there.
enum { BYTES_PER_WRITE = 65536 };

// A write fills the empty pipe page by page, and a page it cannot fill whole is dropped: so that this drops exactly
// a bad page of the source, every write but the first (which ends at a page boundary) starts on one.
static size_t bytes_for_write(uint64_t cursor, size_t left) {
    const size_t pageSize = rdcrash_async_page_size();
    const size_t inPage = (size_t)(cursor & (pageSize - 1));
    const size_t room = inPage != 0 ? pageSize - inPage : BYTES_PER_WRITE;
    return left < room ? left : room;
}

// Reads exactly `length` bytes that the pipe holds.
static int drain(int descriptor, uint8_t *to, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = read(descriptor, to + done, length - done);
        if (got > 0) {
            done += (size_t)got;
        } else if (got == 0 || errno != EINTR) {
            return got == 0 ? EIO : errno;
        }
    }
    return 0;
}

size_t rdcrash_async_pipe_copy_prefix(uint64_t address, void *destination, size_t length, int *readError) {
    *readError = 0;
    if (length == 0) {
        return 0;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        *readError = errno;
        return 0;
    }
    uint8_t *to = destination;
    size_t copied = 0;
    while (copied < length && *readError == 0) {
        // A page that could wait on its file's server is taken for a bad one, ending the copy before it.
        const size_t wanted = rdcrash_async_stall_free_length(address + copied,
                                                              bytes_for_write(address + copied, length - copied));
        if (wanted == 0) {
            *readError = EFAULT;
            continue;
        }
        // The kernel reads our memory with a checked access: a bad page ends the write short, or fails it (EFAULT).
        // A raw system call, like process_vm_readv, so that a memory checker's wrapper of write() leaves alone the
        // memory it would take for forbidden (another frame's guard bytes, for instance).
        const ssize_t put = syscall(SYS_write, ends[1], (const void *)(uintptr_t)(address + copied), wanted);
        if (put <= 0) {
            *readError = put == 0 ? EIO : errno == EINTR ? 0 : errno;
            continue;
        }
        *readError = drain(ends[0], to + copied, (size_t)put);
        if (*readError == 0) {
            copied += (size_t)put;
        }
    }
    close(ends[0]);
    close(ends[1]);
    return copied;
}

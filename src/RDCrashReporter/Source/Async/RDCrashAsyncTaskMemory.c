#define _GNU_SOURCE
#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncPipeCopy.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncStallFreeReads.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// RUNS-DURING-CRASH: every function here, except readProcessFacts which runs when the library is loaded.

// One remote vector per page makes the kernel's partial count stop exactly at the first bad page.
enum { PAGES_PER_CALL = 16 };

static size_t s_pageSize;

// Set once process_vm_readv has been refused for the own process (by a sandbox's system-call filter: nothing else
// refuses a process its own memory); its reads go through a pipe from then on.
static atomic_bool s_selfReadRefused;

// The id behind RDCRASH_TASK_SELF, noted again in a forked child, so that reads of the own memory never ask getpid.
static atomic_int s_ownProcess;

static void noteOwnProcess(void) {
    atomic_store_explicit(&s_ownProcess, getpid(), memory_order_relaxed);
}

// sysconf is not async-signal-safe, so the size is read once, before any crash.
__attribute__((constructor)) static void readProcessFacts(void) {
    s_pageSize = (size_t)sysconf(_SC_PAGESIZE);
    noteOwnProcess();
    pthread_atfork(NULL, NULL, noteOwnProcess);
}

size_t rdcrash_async_page_size(void) {
    return s_pageSize;
}

rdcrash_task_t rdcrash_async_task_self(void) {
    return RDCRASH_TASK_SELF;
}

// The process id a task reads. A child made without the fork handlers (a raw clone) still holds its parent's id
// until a read finds that process gone.
static pid_t processOf(rdcrash_task_t task) {
    return task == RDCRASH_TASK_SELF ? atomic_load_explicit(&s_ownProcess, memory_order_relaxed) : task;
}

pid_t rdpl_mach_thread_self(void) {
    return (pid_t)syscall(SYS_gettid);
}

// Why the byte at `address` could not be read: the own task can tell unmapped from unreadable pages.
static rdcrash_error_t classify_bad_address(rdcrash_task_t task, uint64_t address, int readError) {
    if (readError == EPERM) {
        return RDCRASH_ERR_ACCESS;
    }
    if (readError == ESRCH) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    if (readError == ENOSYS) {
        return RDCRASH_ERR_NOT_SUPPORTED;
    }
    if (readError != EFAULT && readError != 0) {
        return RDCRASH_ERR_UNKNOWN;
    }
    if (task != getpid()) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    const size_t pageSize = rdcrash_async_page_size();
    unsigned char residency = 0;
    void *page = (void *)(uintptr_t)(address & ~(uint64_t)(pageSize - 1));
    if (mincore(page, pageSize, &residency) != 0 && errno == ENOMEM) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    return RDCRASH_ERR_ACCESS;
}

// How much of the `length` bytes at `address` the next read may take (at most PAGES_PER_CALL pages): in the own
// process, none of a page that could wait on its file's server (see RDCrashAsyncStallFreeReads.h).
static size_t readableOfOwn(pid_t process, uint64_t address, size_t length) {
    const size_t pageSize = rdcrash_async_page_size();
    const size_t callRoom = PAGES_PER_CALL * pageSize - (size_t)(address & (pageSize - 1));
    const size_t wanted = length < callRoom ? length : callRoom;
    if (process != atomic_load_explicit(&s_ownProcess, memory_order_relaxed)) {
        return wanted;
    }
    return rdcrash_async_stall_free_length(address, wanted);
}

static bool refusedBySandbox(int readError) {
    return readError == EPERM || readError == ENOSYS;
}

size_t rdcrash_async_task_copy_prefix(rdcrash_task_t task, uint64_t address, void *destination, size_t length,
                                      rdcrash_error_t *error) {
    const int savedErrno = errno;
    const size_t pageSize = rdcrash_async_page_size();
    uint8_t *to = destination;
    size_t copied = 0;
    rdcrash_error_t result = RDCRASH_ERR_NONE;

    if (length != 0 && address + (length - 1) < address) {
        result = RDCRASH_ERR_NO_MEMORY;
        length = 0;
    }
    pid_t process = processOf(task);
    // getpid is a system call: asked only once a refusal was seen, never on the common road.
    while (copied < length && !(atomic_load_explicit(&s_selfReadRefused, memory_order_relaxed) && process == getpid())) {
        struct iovec local = {to + copied, 0};
        struct iovec remote[PAGES_PER_CALL];
        int vectors = 0;
        uint64_t cursor = address + copied;
        size_t wanted = 0;
        const size_t readable = readableOfOwn(process, cursor, length - copied);
        if (readable == 0) {
            result = RDCRASH_ERR_ACCESS;
            break;
        }
        while (vectors < PAGES_PER_CALL && wanted < readable) {
            const size_t pageRoom = pageSize - (size_t)(cursor & (pageSize - 1));
            const size_t left = readable - wanted;
            const size_t piece = left < pageRoom ? left : pageRoom;
            remote[vectors].iov_base = (void *)(uintptr_t)cursor;
            remote[vectors].iov_len = piece;
            vectors++;
            cursor += piece;
            wanted += piece;
        }
        local.iov_len = wanted;
        const ssize_t got = process_vm_readv(process, &local, 1, remote, (unsigned long)vectors, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == ESRCH && task == RDCRASH_TASK_SELF && process != getpid()) {
            noteOwnProcess();
            process = processOf(task);
            continue;
        }
        if (got < 0 && refusedBySandbox(errno) && process == getpid()) {
            atomic_store_explicit(&s_selfReadRefused, true, memory_order_relaxed);
            break;
        }
        if (got > 0) {
            copied += (size_t)got;
        }
        if (got < 0 || (size_t)got < wanted) {
            result = classify_bad_address(process, address + copied, got < 0 ? errno : EFAULT);
            break;
        }
    }
    if (copied < length && result == RDCRASH_ERR_NONE) {
        int readError = 0;
        copied += rdcrash_async_pipe_copy_prefix(address + copied, (uint8_t *)destination + copied, length - copied,
                                                 &readError);
        if (readError != 0) {
            result = classify_bad_address(process, address + copied, readError);
        }
    }
    if (error != NULL) {
        *error = result;
    }
    errno = savedErrno;
    return copied;
}

rdcrash_error_t rdcrash_async_task_memcpy(rdcrash_task_t task, uint64_t address, int64_t offset, void *destination,
                                          size_t length) {
    uint64_t start;
    if (!rdcrash_async_address_apply_offset(address, offset, &start)) {
        return RDCRASH_ERR_NO_MEMORY;
    }
    rdcrash_error_t error = RDCRASH_ERR_NONE;
    rdcrash_async_task_copy_prefix(task, start, destination, length, &error);
    return error;
}

bool rdcrash_async_task_can_read_self(void) {
    const volatile uint64_t word = UINT64_C(0x0123456789abcdef);
    uint64_t copy = 0;
    return rdcrash_async_task_memcpy(RDCRASH_TASK_SELF, (uint64_t)(uintptr_t)&word, 0, &copy, sizeof copy)
               == RDCRASH_ERR_NONE
           && copy == word;
}

rdcrash_error_t rdcrash_async_task_read_uint8(rdcrash_task_t task, uint64_t address, int64_t offset,
                                              uint8_t *result) {
    return rdcrash_async_task_memcpy(task, address, offset, result, sizeof *result);
}

rdcrash_error_t rdcrash_async_task_read_uint16(rdcrash_task_t task, const rdcrash_async_byteorder *byteorder,
                                               uint64_t address, int64_t offset, uint16_t *result) {
    const rdcrash_error_t error = rdcrash_async_task_memcpy(task, address, offset, result, sizeof *result);
    *result = byteorder->swap16(*result);
    return error;
}

rdcrash_error_t rdcrash_async_task_read_uint32(rdcrash_task_t task, const rdcrash_async_byteorder *byteorder,
                                               uint64_t address, int64_t offset, uint32_t *result) {
    const rdcrash_error_t error = rdcrash_async_task_memcpy(task, address, offset, result, sizeof *result);
    *result = byteorder->swap32(*result);
    return error;
}

rdcrash_error_t rdcrash_async_task_read_uint64(rdcrash_task_t task, const rdcrash_async_byteorder *byteorder,
                                               uint64_t address, int64_t offset, uint64_t *result) {
    const rdcrash_error_t error = rdcrash_async_task_memcpy(task, address, offset, result, sizeof *result);
    *result = byteorder->swap64(*result);
    return error;
}

#include "RDCrashReporter/Source/Async/RDCrashAsyncFile.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <errno.h>
#include <unistd.h>

// RUNS-DURING-CRASH: everything in this file; it calls only write and close.

ssize_t rdcrash_async_writen(int fd, const void *data, size_t length) {
    const uint8_t *bytes = data;
    size_t written = 0;
    while (written < length) {
        ssize_t result = write(fd, bytes + written, length - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        // A zero result is a failure too: errno would be stale, and retrying could spin forever.
        if (result <= 0) {
            return -1;
        }
        written += (size_t)result;
    }
    return (ssize_t)written;
}

void rdcrash_async_file_init(rdcrash_async_file *file, int fd, uint64_t limit) {
    file->fd = fd;
    file->limit = limit;
    file->total = 0;
    file->truncated = false;
    file->failed = false;
    file->buffered = 0;
}

/* Writes every byte to the descriptor; a failure leaves a gap, after which nothing more may land. */
static bool write_through(rdcrash_async_file *file, const void *data, size_t length) {
    if (file->failed || rdcrash_async_writen(file->fd, data, length) < 0) {
        file->failed = true;
        file->truncated = true;
        return false;
    }
    return true;
}

bool rdcrash_async_file_fits(const rdcrash_async_file *file, uint64_t length) {
    if (file->truncated) {
        return false;
    }
    /* Written as a subtraction so that a huge length cannot wrap the sum past the limit. */
    return file->limit == 0 || length <= file->limit - file->total;
}

void rdcrash_async_file_mark_truncated(rdcrash_async_file *file) {
    file->truncated = true;
}

bool rdcrash_async_file_write(rdcrash_async_file *file, const void *data, size_t length) {
    if (!rdcrash_async_file_fits(file, length)) {
        file->truncated = true;
        return false;
    }
    if (file->limit != 0) {
        file->total += length;
    }

    if (file->buffered + length > RDCRASH_ASYNC_FILE_BUFFER_SIZE) {
        if (!write_through(file, file->buffer, (size_t)file->buffered)) {
            return false;
        }
        file->buffered = 0;
    }

    if (length > RDCRASH_ASYNC_FILE_BUFFER_SIZE) {
        return write_through(file, data, length);
    }

    rdcrash_async_memcpy(file->buffer + file->buffered, data, length);
    file->buffered += length;
    return true;
}

bool rdcrash_async_file_flush(rdcrash_async_file *file) {
    if (file->buffered == 0) {
        return !file->failed;
    }
    if (!write_through(file, file->buffer, (size_t)file->buffered)) {
        return false;
    }
    file->buffered = 0;
    return true;
}

bool rdcrash_async_file_close(rdcrash_async_file *file) {
    /* Closed whether or not the last bytes went out: a failed flush must not leak the descriptor. */
    const bool flushed = rdcrash_async_file_flush(file);
    const bool closed = close(file->fd) == 0;
    return flushed && closed;
}

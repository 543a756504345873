#pragma once

// A buffered output file for code that runs while the process crashes: it writes with plain `write` calls through
// a fixed buffer that lives inside the structure, so the caller can keep it in memory prepared ahead of time.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { RDCRASH_ASYNC_FILE_BUFFER_SIZE = 256 };

typedef struct rdcrash_async_file {
    /* Descriptor opened and handed over by the caller. */
    int fd;
    /* Maximum number of bytes the file may receive; 0 means no limit. */
    uint64_t limit;
    /* Bytes accepted so far; only kept while a limit is set. */
    uint64_t total;
    /* Set by the first refused write; from then on every write is refused, so nothing lands after a gap. */
    bool truncated;
    /* Set when the system failed a write (a full disk, a size limit): bytes meant for the file are missing, so every
       later write is refused and flush and close report failure. */
    bool failed;
    /* Bytes waiting in the buffer. */
    uint64_t buffered;
    uint8_t buffer[RDCRASH_ASYNC_FILE_BUFFER_SIZE];
} rdcrash_async_file;

/* Writes every byte, retrying interrupted calls; a negative result means failure. */
ssize_t rdcrash_async_writen(int fd, const void *data, size_t length);

void rdcrash_async_file_init(rdcrash_async_file *file, int fd, uint64_t limit);

/* Buffers or writes the bytes; a write that would pass the limit is refused whole and marks the file truncated. */
bool rdcrash_async_file_write(rdcrash_async_file *file, const void *data, size_t length);
/* Whether `length` more bytes would be accepted by the limit; a truncated file accepts nothing. */
bool rdcrash_async_file_fits(const rdcrash_async_file *file, uint64_t length);
/* Refuses every later write, as the first refused write does. */
void rdcrash_async_file_mark_truncated(rdcrash_async_file *file);

/* False once the system failed any write of the file. */
bool rdcrash_async_file_flush(rdcrash_async_file *file);

/* Flushes, then closes the descriptor even when the flush failed; false when either failed, or an earlier write. */
bool rdcrash_async_file_close(rdcrash_async_file *file);

#ifdef __cplusplus
}
#endif

#pragma once

// How much of the own memory can be read without waiting on a file's server. A page that is not in memory is read
// from its file, and a file on a network or FUSE file system whose server stopped answering would hold the reader
// in the kernel for good: such a page is not read at all. Pages in memory, and anonymous ones, always are. Only a
// process that maps some such file asks the kernel which pages are in memory.
// RUNS-DURING-CRASH: everything; calls only mincore and the raw reads of /proc in RDCrashAsyncStallingFiles.h.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The length of the start of [address, address + length) that can be read so: up to the first page that is not in
// memory and maps such a file (a page boundary), or `length`. A page no mapping holds does not stop it: a read
// stops there by itself.
size_t rdcrash_async_stall_free_length(uint64_t address, size_t length);

// Looks at the process's mappings afresh: a crash's report calls it once the other threads stand still, before its
// first read, so that its reads know of every file mapped until then. Other reads look again every few milliseconds.
void rdcrash_async_stall_free_look_again(void);

#ifdef __cplusplus
}
#endif

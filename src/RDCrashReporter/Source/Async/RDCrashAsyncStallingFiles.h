#pragma once

// Whether reading a file may wait without end: files on network and FUSE file systems, whose server can stop
// answering and leave the reader in the kernel for good (a hard mount whose server is gone, a stalled FUSE server).
// Told from the process's own records in /proc (its mappings and its mounts), which never wait on such a server.
// RUNS-DURING-CRASH: everything; plain system calls into buffers on the stack.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether the file mapped at `address` (an image's first byte) lies on such a file system; also true when that
// cannot be told.
bool rdcrash_async_mapped_file_may_stall(uint64_t address);

// The same for a file by its absolute path, by the mount that holds it.
bool rdcrash_async_path_may_stall(const char* path);

// Whether reading a page of the own memory at `address` that is not in memory may wait without end: it maps a file
// on such a file system, or one on a device no mount lists any more, or that cannot be told. Anonymous memory (never
// touched, or swapped out) is read without such a wait. When the answer is false, `mappingEnd` receives where the
// mapping that holds `address` ends: the answer holds up to there.
bool rdcrash_async_memory_may_stall(uint64_t address, uint64_t* mappingEnd);

// Whether any file the process maps may stall so (or one on a device no mount lists, or that cannot be told); false
// whenever no mount of such a file system is in the process's view.
bool rdcrash_async_some_mapping_may_stall(void);

#ifdef __cplusplus
}
#endif

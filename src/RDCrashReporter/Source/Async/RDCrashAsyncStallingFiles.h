#pragma once

// Whether reading a file may wait without end: files on network and FUSE file systems, whose server can stop
// answering and leave the reader in the kernel for good (a hard mount whose server is gone, a stalled FUSE server).
// Told from the process's own records in /proc (its mappings and its mounts), which never wait on such a server.
// RUNS-DURING-CRASH: everything; plain system calls into buffers on the stack.

#include <cstdint>

// Whether the file mapped at `address` (an image's first byte) lies on such a file system; also true when that
// cannot be told.
bool rdcrash_async_mapped_file_may_stall(std::uint64_t address);

// The same for a file by its absolute path, by the mount that holds it.
bool rdcrash_async_path_may_stall(const char* path);

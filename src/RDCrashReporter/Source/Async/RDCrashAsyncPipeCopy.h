#pragma once

// A fault-proof copy out of the own process's memory that needs no process_vm_readv, for sandboxes that refuse it:
// the bytes pass through a pipe made for the one copy, whose write() answers a bad page with EFAULT instead of
// faulting. A pipe of the copy's own cannot be shared with another thread, a forked child or a nested signal, and
// no descriptor of the program's is ever written to. A page that could wait on its file's server is not read: it
// counts as a bad page (see RDCrashAsyncStallFreeReads.h).
// RUNS-DURING-CRASH: calls only pipe2, write, read, close and that file's calls.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies as much of [address, address + length) as is readable from its start and returns the count. `readError`
// receives the errno that stopped the copy short (EFAULT at a bad page), or 0.
size_t rdcrash_async_pipe_copy_prefix(uint64_t address, void *destination, size_t length, int *readError);

#ifdef __cplusplus
}
#endif

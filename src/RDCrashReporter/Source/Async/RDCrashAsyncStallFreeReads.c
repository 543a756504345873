#define _GNU_SOURCE
#include "RDCrashReporter/Source/Async/RDCrashAsyncStallFreeReads.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncStallingFiles.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <sys/mman.h>
#include <time.h>

// RUNS-DURING-CRASH: everything in this file.

// As many pages as one read of the own memory covers at most.
enum { PAGES_PER_QUERY = 16 };

// How long a finding about the process's mappings is trusted by reads outside a crash's report (which makes its own
// when it begins): a residency query costs as much as the read itself, while a mapping made since is soon seen.
enum { FINDING_LIFETIME_MS = 20 };

// (when it was made, in CLOCK_MONOTONIC_COARSE milliseconds + 1) << 1 | whether some mapping may stall; 0 for none yet.
static atomic_uint_fast64_t s_finding;

// The coarse clock: a few milliseconds' precision is enough here, and reading it costs a tenth of the fine one's.
static uint64_t now_in_milliseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000 + 1;
}

static bool make_finding(uint64_t milliseconds) {
    const bool mayStall = rdcrash_async_some_mapping_may_stall();
    atomic_store_explicit(&s_finding, milliseconds << 1 | (mayStall ? 1 : 0), memory_order_relaxed);
    return mayStall;
}

void rdcrash_async_stall_free_look_again(void) {
    make_finding(now_in_milliseconds());
}

// Whether some file the process maps lies on a file system that may stall, found again once the last finding aged.
static bool some_mapping_may_stall(void) {
    const uint64_t milliseconds = now_in_milliseconds();
    const uint64_t finding = atomic_load_explicit(&s_finding, memory_order_relaxed);
    if (finding != 0 && milliseconds - (finding >> 1) < FINDING_LIFETIME_MS) {
        return (finding & 1) != 0;
    }
    return make_finding(milliseconds);
}

// The first page from `page` on, up to `end`, that is not in memory and maps a file that may stall; `end` when none.
static uint64_t first_stalling_page(uint64_t page, uint64_t end) {
    const uint64_t pageSize = rdcrash_async_page_size();
    size_t pagesPerQuery = PAGES_PER_QUERY;
    // Pages below this belong to a mapping found not to wait.
    uint64_t harmlessUntil = 0;
    while (page < end) {
        unsigned char residency[PAGES_PER_QUERY];
        const uint64_t pagesLeft = (end - page + pageSize - 1) / pageSize;
        const size_t count = pagesLeft < pagesPerQuery ? (size_t)pagesLeft : pagesPerQuery;
        if (mincore((void *)(uintptr_t)page, count * pageSize, residency) != 0) {
            if (errno == ENOMEM && count > 1) {
                // Some page is not mapped: page by page, up to it.
                pagesPerQuery = 1;
                continue;
            }
            // Not mapped (or not to be asked about): a read stops at this page by itself.
            return end;
        }
        for (size_t index = 0; index < count; index++) {
            const uint64_t at = page + index * pageSize;
            uint64_t mappingEnd = 0;
            if ((residency[index] & 1) != 0 || at < harmlessUntil) {
                continue;
            }
            if (rdcrash_async_memory_may_stall(at, &mappingEnd)) {
                return at;
            }
            harmlessUntil = mappingEnd;
        }
        page += count * pageSize;
    }
    return end;
}

size_t rdcrash_async_stall_free_length(uint64_t address, size_t length) {
    const int savedErrno = errno;
    if (!some_mapping_may_stall()) {
        errno = savedErrno;
        return length;
    }
    // A range at the very top of the address space is never mapped: mincore refuses it before a page could wrap.
    const uint64_t end = length <= UINT64_MAX - address ? address + length : UINT64_MAX;
    const uint64_t stalling = first_stalling_page(address & ~((uint64_t)rdcrash_async_page_size() - 1), end);
    errno = savedErrno;
    return stalling >= end ? length : stalling <= address ? 0 : (size_t)(stalling - address);
}

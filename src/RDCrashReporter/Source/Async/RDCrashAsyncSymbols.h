#pragma once

// Names the function that holds an address: from the image's symbol table, from its object-runtime metadata, or
// both, as the strategy asks. RUNS-DURING-CRASH: the name is built in a buffer on the stack; only the lookups'
// anonymous mappings are allocated.

#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncObjC.h"

#include <cstdint>

enum rdcrash_async_symbol_strategy : std::uint32_t {
    RDCRASH_ASYNC_SYMBOL_STRATEGY_NONE = 0,
    RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE = 1 << 0,
    RDCRASH_ASYNC_SYMBOL_STRATEGY_OBJC = 1 << 1,
    RDCRASH_ASYNC_SYMBOL_STRATEGY_ALL = RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE | RDCRASH_ASYNC_SYMBOL_STRATEGY_OBJC,
};

rdcrash_error_t rdcrash_async_symbol_cache_init(rdcrash_async_objc_cache* cache);
void rdcrash_async_symbol_cache_free(rdcrash_async_objc_cache* cache);

// Announces an address that will be named: an image named from its file at crash time then reads its table once for
// all the addresses announced before its first lookup.
void rdcrash_async_announce_symbol(const rdcrash_async_image* image, std::uint32_t strategy, std::uint64_t address);

// The metadata's method wins over the symbol-table entry when its code starts at or after the entry's start.
// RDCRASH_ERR_NOT_FOUND when neither selected lookup found anything.
rdcrash_error_t rdcrash_async_find_symbol(const rdcrash_async_image* image, std::uint32_t strategy,
                                          rdcrash_async_objc_cache* cache, std::uint64_t address,
                                          rdcrash_async_found_symbol_cb callback, void* context);

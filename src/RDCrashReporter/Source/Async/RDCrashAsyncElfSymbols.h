#pragma once

// The function symbols of an ELF image, prepared once when the image joins the image list: from the full symbol
// table (.symtab) of the image's file, or of its detached debug file, when the file's build identifier is the
// image's; otherwise from the dynamic symbol table in memory. They are kept sorted by start with their sizes and
// names (cut to the longest name a report holds) in one read-only private mapping, so that naming a frame at crash
// time is a binary search that reads nothing of the task and that damage elsewhere in the process cannot reach.
// rdcrash_nasync_elf_symbols_init and _free read files, allocate and map, and never run while crashing;
// rdcrash_async_elf_symbols_find is RUNS-DURING-CRASH.

#include "RDCrashReporter/Source/Async/RDCrashAsyncElf.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbolCallback.h"

#include <cstdint>

struct rdcrash_async_elf_symbol {
    // Image address (before the load bias) and size in bytes; a function without a size holds its first byte only.
    std::uint64_t start;
    std::uint64_t size;
    // Offset of the NUL-terminated name in the names.
    std::uint64_t name;
};

struct rdcrash_async_elf_symbols {
    void* mapping;
    std::uint64_t mapping_size;
    const rdcrash_async_elf_symbol* symbols;
    std::uint64_t count;
    const char* names;
    std::uint64_t names_size;
    std::uint64_t bias;
};

// An image whose tables cannot be read, or would exceed the bounds kept for one image, gets an empty table.
void rdcrash_nasync_elf_symbols_init(rdcrash_async_elf_symbols* symbols, const rdcrash_async_elf* image);
void rdcrash_nasync_elf_symbols_free(rdcrash_async_elf_symbols* symbols);

// The function that holds the task address; among aliases of one start, the name that sorts last byte by byte.
// RDCRASH_ERR_NOT_FOUND when no function holds it.
rdcrash_error_t rdcrash_async_elf_symbols_find(const rdcrash_async_elf_symbols* symbols, std::uint64_t address,
                                               rdcrash_async_found_symbol_cb callback, void* context);

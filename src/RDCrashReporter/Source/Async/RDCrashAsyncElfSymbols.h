#pragma once

// The function symbols of an ELF image, prepared once when the image joins the image list: from the full symbol
// table (.symtab) of the image's file, or of its detached debug file, when the file's build identifier is the
// image's; otherwise from the dynamic symbol table in memory. They are kept sorted by start with their sizes and
// names (cut to the longest name a report holds) in one read-only private mapping, so that naming a frame at crash
// time is a binary search that reads nothing of the task and that damage elsewhere in the process cannot reach.
// rdcrash_nasync_elf_symbols_init and _free read files, allocate and map, and never run while crashing; the other
// functions are RUNS-DURING-CRASH.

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

// One entry of a symbol table, in the host's byte order.
struct rdcrash_async_elf_symbol_entry {
    std::uint32_t name;
    std::uint8_t info;
    std::uint16_t section;
    std::uint64_t value;
    std::uint64_t size;
};

// Calls `visit` for every function the image's dynamic symbol table defines, with its entry and NUL-terminated
// name, then `finish` (when given) while the names are still readable; the table is read from the task.
// RDCRASH_ERR_NOT_FOUND when the image has no readable table.
using rdcrash_async_elf_function_visitor = void (*)(const rdcrash_async_elf_symbol_entry* entry, const char* name,
                                                    void* context);
rdcrash_error_t rdcrash_async_elf_for_each_dynamic_function(const rdcrash_async_elf* image,
                                                            rdcrash_async_elf_function_visitor visit,
                                                            void (*finish)(void* context), void* context);

// Decodes the entry at `entry`, laid out and ordered as the image's entries are.
void rdcrash_async_elf_decode_symbol(const rdcrash_async_elf* image, const std::uint8_t* entry,
                                     rdcrash_async_elf_symbol_entry* result);
// Whether a function of that start and size holds the address; one without a size holds its first byte only.
bool rdcrash_async_elf_function_holds(std::uint64_t start, std::uint64_t size, std::uint64_t address);
// A function defined in the image (plain or indirect).
bool rdcrash_async_elf_symbol_is_function(const rdcrash_async_elf_symbol_entry* entry);

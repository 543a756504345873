#pragma once

// The symbol table of a Mach-O image, read through one mapping of its __LINKEDIT segment, and lazily read texts of
// the image. RUNS-DURING-CRASH: every function here (they allocate only memory objects).

#include "RDCrashReporter/Source/Async/RDCrashAsyncMachO.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbolCallback.h"

#include <cstdint>

struct rdcrash_async_macho_symtab_reader {
    const rdcrash_async_macho* image;
    rdcrash_async_macho_mapped_segment_t linkedit;
    const void* symtab;
    std::uint32_t nsyms;
    // The external and local ranges of the dynamic symbol table; none when the image has no such table.
    const void* symtab_global;
    std::uint32_t nsyms_global;
    const void* symtab_local;
    std::uint32_t nsyms_local;
    const char* string_table;
    std::uint64_t string_table_size;
};

struct rdcrash_async_macho_symtab_entry {
    std::uint32_t n_strx;
    std::uint8_t n_type;
    std::uint8_t n_sect;
    std::uint16_t n_desc;
    std::uint64_t n_value;
    // n_value with bit 0 set for Thumb definitions.
    std::uint64_t normalized_value;
};

rdcrash_error_t rdcrash_async_macho_symtab_reader_init(rdcrash_async_macho_symtab_reader* reader,
                                                       const rdcrash_async_macho* image);
rdcrash_async_macho_symtab_entry rdcrash_async_macho_symtab_reader_read(const rdcrash_async_macho_symtab_reader* reader,
                                                                        const void* symtab, std::uint32_t index);
// The entry's name when its NUL and every byte before it lie in __LINKEDIT, else none.
const char* rdcrash_async_macho_symtab_reader_symbol_name(const rdcrash_async_macho_symtab_reader* reader,
                                                          std::uint32_t n_strx);
void rdcrash_async_macho_symtab_reader_free(rdcrash_async_macho_symtab_reader* reader);

// The symbol defined in a section with the greatest value at or below the address.
rdcrash_error_t rdcrash_async_macho_find_symbol_by_pc(const rdcrash_async_macho* image, std::uint64_t address,
                                                      rdcrash_async_found_symbol_cb callback, void* context);
rdcrash_error_t rdcrash_async_macho_find_symbol_by_name(const rdcrash_async_macho* image, const char* name,
                                                        std::uint64_t* address);

// A NUL-terminated text in the task, read the first time its length or pointer is asked for.
struct rdcrash_async_macho_string {
    const rdcrash_async_macho* image;
    std::uint64_t address;
    rdcrash_async_mobject mobj;
    bool mapped;
    std::uint64_t length;
};

rdcrash_error_t rdcrash_async_macho_string_init(rdcrash_async_macho_string* string, const rdcrash_async_macho* image,
                                                std::uint64_t address);
rdcrash_error_t rdcrash_async_macho_string_get_length(rdcrash_async_macho_string* string, std::uint64_t* length);
rdcrash_error_t rdcrash_async_macho_string_get_pointer(rdcrash_async_macho_string* string, const char** pointer);
void rdcrash_async_macho_string_free(rdcrash_async_macho_string* string);

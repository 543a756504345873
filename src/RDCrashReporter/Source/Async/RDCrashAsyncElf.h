#pragma once

// The reader of one ELF image loaded in a task: where it lies, its processor, its build identifier, its
// .eh_frame_hdr and where its dynamic symbol table lies. Everything read from the image goes through fault-proof
// copies and memory objects, and every length, count and offset it holds is bounds-checked, so a damaged image never
// faults. rdcrash_nasync_elf_init and _free allocate (the name's copy) and never run while crashing; the other
// functions are RUNS-DURING-CRASH.

#include "RDCrashReporter/Source/Async/RDCrashAsyncMObject.h"

#include <cstdint>

struct rdcrash_async_elf {
    rdcrash_task_t task;
    // Task address of the ELF header, the image's first byte.
    std::uint64_t header_address;
    // Added to the image's virtual addresses to find them in the task.
    std::uint64_t bias;
    char* name;
    bool is64;
    const rdcrash_async_byteorder* byteorder;
    std::uint16_t machine;
    // End (exclusive) of the last executable loadable segment, in the task.
    std::uint64_t text_end;
    // The .eh_frame_hdr of PT_GNU_EH_FRAME; 0 when the image has none.
    std::uint64_t eh_frame_hdr_address;
    std::uint64_t eh_frame_hdr_size;
    // The dynamic symbol table and its strings; a count of 0 when the image exports nothing readable.
    std::uint64_t symtab_address;
    std::uint64_t symbol_count;
    std::uint64_t symbol_entry_size;
    std::uint64_t strtab_address;
    std::uint64_t strtab_size;
    // The first 16 bytes of the GNU build-id note, zero-padded.
    bool has_uuid;
    std::uint8_t uuid[16];
};

// Fails with RDCRASH_ERR_INVALID_ARGUMENT for a header that is not ELF or an image without executable code.
rdcrash_error_t rdcrash_nasync_elf_init(rdcrash_async_elf* image, rdcrash_task_t task, const char* name,
                                        std::uint64_t header_address);
void rdcrash_nasync_elf_free(rdcrash_async_elf* image);
// The same reading without the name's copy: the name stays none, for the caller to point at storage of its own.
rdcrash_error_t rdcrash_async_elf_read(rdcrash_async_elf* image, rdcrash_task_t task, std::uint64_t header_address);

// From the ELF header to the end of the last executable loadable segment.
bool rdcrash_async_elf_contains_address(const rdcrash_async_elf* image, std::uint64_t address);

// The image's processor in the report's numbering (Mach-O CPU type and subtype); 0 for an unknown processor.
std::uint64_t rdcrash_async_elf_cpu_type(const rdcrash_async_elf* image);
std::uint64_t rdcrash_async_elf_cpu_subtype(const rdcrash_async_elf* image);

// A memory object over the image's .eh_frame_hdr; RDCRASH_ERR_NOT_FOUND when it has none.
rdcrash_error_t rdcrash_async_elf_map_eh_frame_hdr(const rdcrash_async_elf* image, rdcrash_async_mobject* result);

#pragma once

// The reader of one Mach-O image in a task: its header, load commands, segments and sections, read through memory
// objects with every length, count and offset bounds-checked, so that a damaged image never makes it fault.
// rdcrash_nasync_macho_init and _free allocate (the path's copy) and never run while crashing; every other
// function is RUNS-DURING-CRASH (it allocates only memory objects).

#include "RDCrashReporter/Source/Async/RDCrashAsyncMObject.h"

#include <cstdint>

// The Mach header as stored in the image (fields in the image's byte order).
struct rdcrash_async_macho_header_t {
    std::uint32_t magic;
    std::uint32_t cputype;
    std::uint32_t cpusubtype;
    std::uint32_t filetype;
    std::uint32_t ncmds;
    std::uint32_t sizeofcmds;
    std::uint32_t flags;
    std::uint32_t reserved;
};

struct rdcrash_async_macho {
    rdcrash_task_t task;
    std::uint64_t header_addr;
    // Header address minus the __TEXT segment's address.
    std::int64_t vmaddr_slide;
    char* name;
    rdcrash_async_macho_header_t header;
    std::uint32_t header_size;
    // Command count in host order.
    std::uint32_t ncmds;
    // The sizeofcmds bytes after the header.
    rdcrash_async_mobject load_cmds;
    std::uint64_t text_vmaddr;
    std::uint64_t text_size;
    bool m64;
    const rdcrash_async_byteorder* byteorder;
};

struct rdcrash_async_macho_mapped_segment_t {
    rdcrash_async_mobject mobj;
    std::uint64_t fileoff;
    std::uint64_t filesize;
};

constexpr std::uint32_t RDCRASH_MACHO_LC_SEGMENT = 0x1;
constexpr std::uint32_t RDCRASH_MACHO_LC_SYMTAB = 0x2;
constexpr std::uint32_t RDCRASH_MACHO_LC_DYSYMTAB = 0xB;
constexpr std::uint32_t RDCRASH_MACHO_LC_SEGMENT_64 = 0x19;

// Fails with RDCRASH_ERR_INVALID_ARGUMENT for an unknown magic or an image without a __TEXT segment, leaving
// nothing allocated behind.
rdcrash_error_t rdcrash_nasync_macho_init(rdcrash_async_macho* image, rdcrash_task_t task, const char* name,
                                          std::uint64_t header_address);
void rdcrash_nasync_macho_free(rdcrash_async_macho* image);

const rdcrash_async_byteorder* rdcrash_async_macho_byteorder(const rdcrash_async_macho* image);
const rdcrash_async_macho_header_t* rdcrash_async_macho_header(const rdcrash_async_macho* image);
std::uint32_t rdcrash_async_macho_header_size(const rdcrash_async_macho* image);
std::uint32_t rdcrash_async_macho_cpu_type(const rdcrash_async_macho* image);
std::uint32_t rdcrash_async_macho_cpu_subtype(const rdcrash_async_macho* image);

// header address <= address < header address + __TEXT size.
bool rdcrash_async_macho_contains_address(const rdcrash_async_macho* image, std::uint64_t address);

// Load commands as local pointers into the load-commands object; none ends the walk.
const void* rdcrash_async_macho_next_command(const rdcrash_async_macho* image, const void* previous);
const void* rdcrash_async_macho_next_command_type(const rdcrash_async_macho* image, const void* previous,
                                                  std::uint32_t type);
const void* rdcrash_async_macho_find_command(const rdcrash_async_macho* image, std::uint32_t type);
// The segment command of the image's width with that name, wholly inside the load commands.
const void* rdcrash_async_macho_find_segment_cmd(const rdcrash_async_macho* image, const char* segname);

// Maps the readable prefix of a segment; RDCRASH_ERR_NOT_FOUND when the image has no such segment.
rdcrash_error_t rdcrash_async_macho_map_segment(const rdcrash_async_macho* image, const char* segname,
                                                rdcrash_async_macho_mapped_segment_t* result);
void rdcrash_async_macho_mapped_segment_free(rdcrash_async_macho_mapped_segment_t* segment);
// Maps a whole section (for instance __TEXT,__unwind_info or __TEXT,__eh_frame).
rdcrash_error_t rdcrash_async_macho_map_section(const rdcrash_async_macho* image, const char* segname,
                                                const char* sectname, rdcrash_async_mobject* result);

/*
 * Reads the structure of one Mach-O image in a task from local copies of its memory. The init
 * function copies the header, takes width and byte order from the magic, copies the load commands
 * and derives the slide from __TEXT; the later lookups depend on those fields. Segment and section
 * searches walk the copied commands and return pointers into that copy, which end with
 * rdcrash_nasync_macho_free. Mapping a segment or section adds the slide to its stored address and
 * makes a separate memory object that the caller releases.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncMachO.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <cstdlib>
#include <cstring>

namespace {

// The magic is compared as stored, before any byte order is known, so each width has two values:
// 0xFEEDFACE from an image of the opposite order reads as 0xCEFAEDFE.
constexpr std::uint32_t MH_MAGIC = 0xFEEDFACE;
constexpr std::uint32_t MH_CIGAM = 0xCEFAEDFE;
constexpr std::uint32_t MH_MAGIC_64 = 0xFEEDFACF;
constexpr std::uint32_t MH_CIGAM_64 = 0xCFFAEDFE;
// A load command starts with its 32-bit type and 32-bit size, so these 8 bytes must be in bounds
// before either is read.
constexpr std::uint64_t COMMAND_HEAD_SIZE = 8;
// Names fill fixed 16-byte fields and have no NUL when all 16 bytes are used, so comparisons must
// stop here.
constexpr std::uint64_t NAME_SIZE = 16;

// Size of the fixed part of a segment command; its section records follow directly after it.
std::uint64_t segmentCommandSize(const rdcrash_async_macho* image) {
    return image->m64 ? 72 : 56;
}

std::uint64_t sectionRecordSize(const rdcrash_async_macho* image) {
    return image->m64 ? 80 : 68;
}

std::uint32_t segmentCommandType(const rdcrash_async_macho* image) {
    return image->m64 ? RDCRASH_MACHO_LC_SEGMENT_64 : RDCRASH_MACHO_LC_SEGMENT;
}

// Does no bounds test: the caller must have checked offset + 4 bytes. Copying the bytes also
// avoids a misaligned load.
std::uint32_t read32(const rdcrash_async_macho* image, const void* at, std::size_t offset) {
    std::uint32_t value = 0;
    rdcrash_async_memcpy(&value, static_cast<const std::uint8_t*>(at) + offset, sizeof value);
    return image->byteorder->swap32(value);
}

// A field that is 32 bits wide in 32-bit images and 64 bits in 64-bit ones; the caller has checked the bounds.
std::uint64_t readWord(const rdcrash_async_macho* image, const void* at, std::size_t offset64, std::size_t offset32) {
    if (!image->m64) {
        return read32(image, at, offset32);
    }
    std::uint64_t value = 0;
    rdcrash_async_memcpy(&value, static_cast<const std::uint8_t*>(at) + offset64, sizeof value);
    return image->byteorder->swap64(value);
}

bool inLoadCommands(const rdcrash_async_macho* image, const void* at, std::uint64_t length) {
    return rdcrash_async_mobject_verify_local_pointer(&image->load_cmds, reinterpret_cast<std::uintptr_t>(at), 0,
                                                      length);
}

// Values in host byte order, with vmaddr still as stored, before the slide.
struct SegmentFacts {
    std::uint64_t vmaddr;
    std::uint64_t vmsize;
    std::uint64_t fileoff;
    std::uint64_t filesize;
};

// The command must have passed a check of segmentCommandSize bytes. The fields start at 24, after
// the 8-byte head and the 16-byte name, then advance by 8 bytes (24, 32, 40, 48) or by 4 (24, 28,
// 32, 36).
SegmentFacts readSegment(const rdcrash_async_macho* image, const void* command) {
    return SegmentFacts{readWord(image, command, 24, 24), readWord(image, command, 32, 28),
                        readWord(image, command, 40, 32), readWord(image, command, 48, 36)};
}

// Maps `length` bytes at an image address (its slide applied), refusing sums that wrap.
rdcrash_error_t mapImageRange(const rdcrash_async_macho* image, std::uint64_t vmaddr, std::uint64_t length,
                              bool require_full, rdcrash_async_mobject* result) {
    std::uint64_t address = 0;
    if (!rdcrash_async_address_apply_offset(vmaddr, image->vmaddr_slide, &address)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    return rdcrash_async_mobject_init(result, image->task, address, length, require_full);
}

} // namespace

rdcrash_error_t rdcrash_nasync_macho_init(rdcrash_async_macho* image, rdcrash_task_t task, const char* name,
                                          std::uint64_t header_address) {
    // Zeroing first leaves `reserved` at 0, as the header copy below does not reach it.
    std::memset(image, 0, sizeof *image);
    image->task = task;
    image->header_addr = header_address;

    // 28 bytes is the whole 32-bit header and the first seven fields of the 64-bit one, so this
    // read suits both before the width is known.
    if (rdcrash_async_task_memcpy(task, header_address, 0, &image->header, 28) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_INTERNAL;
    }
    switch (image->header.magic) {
    case MH_MAGIC: image->m64 = false; image->byteorder = &rdcrash_async_byteorder_direct; break;
    case MH_CIGAM: image->m64 = false; image->byteorder = &rdcrash_async_byteorder_swapped; break;
    case MH_MAGIC_64: image->m64 = true; image->byteorder = &rdcrash_async_byteorder_direct; break;
    case MH_CIGAM_64: image->m64 = true; image->byteorder = &rdcrash_async_byteorder_swapped; break;
    default: return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    // Must follow the switch: the commands begin after 32 or 28 bytes, and the count and size
    // below need the byte order.
    image->header_size = image->m64 ? 32 : 28;
    image->ncmds = image->byteorder->swap32(image->header.ncmds);

    const std::uint32_t commandsSize = image->byteorder->swap32(image->header.sizeofcmds);
    const rdcrash_error_t mapped = rdcrash_async_mobject_init(&image->load_cmds, task,
                                                              header_address + image->header_size, commandsSize, true);
    if (mapped != RDCRASH_ERR_NONE) {
        return mapped;
    }
    // The search already works here because it needs only m64, byteorder and load_cmds, all set
    // above.
    const void* text = rdcrash_async_macho_find_segment_cmd(image, "__TEXT");
    if (text == nullptr) {
        rdcrash_async_mobject_free(&image->load_cmds);
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    const SegmentFacts segment = readSegment(image, text);
    image->text_vmaddr = segment.vmaddr;
    image->text_size = segment.vmsize;
    // The unsigned difference is reinterpreted as signed, so an image loaded below its stored
    // address gets a negative slide. A header at 0x104000000 with __TEXT at 0x100000000 gives
    // 0x4000000.
    image->vmaddr_slide = static_cast<std::int64_t>(header_address - segment.vmaddr);
    // The image owns this copy, so the caller's string may go away; a null name is stored as an
    // empty one.
    image->name = strdup(name != nullptr ? name : "");
    if (image->name == nullptr) {
        rdcrash_async_mobject_free(&image->load_cmds);
        return RDCRASH_ERR_NO_MEMORY;
    }
    return RDCRASH_ERR_NONE;
}

void rdcrash_nasync_macho_free(rdcrash_async_macho* image) {
    std::free(image->name);
    image->name = nullptr;
    rdcrash_async_mobject_free(&image->load_cmds);
}

// RUNS-DURING-CRASH: from here on.

const rdcrash_async_byteorder* rdcrash_async_macho_byteorder(const rdcrash_async_macho* image) {
    return image->byteorder;
}

const rdcrash_async_macho_header_t* rdcrash_async_macho_header(const rdcrash_async_macho* image) {
    return &image->header;
}

std::uint32_t rdcrash_async_macho_header_size(const rdcrash_async_macho* image) {
    return image->header_size;
}

// The stored header keeps the image's byte order, so its fields are swapped on each request.
std::uint32_t rdcrash_async_macho_cpu_type(const rdcrash_async_macho* image) {
    return image->byteorder->swap32(image->header.cputype);
}

std::uint32_t rdcrash_async_macho_cpu_subtype(const rdcrash_async_macho* image) {
    return image->byteorder->swap32(image->header.cpusubtype);
}

// Subtracting after the first test avoids a header address + size that could wrap. With a header
// at 0x1000 and size 0x200, 0x11FF is inside and 0x1200 is not.
bool rdcrash_async_macho_contains_address(const rdcrash_async_macho* image, std::uint64_t address) {
    return address >= image->header_addr && address - image->header_addr < image->text_size;
}

// Null asks for the first command. The walk is bounded by the length of the copied commands, not
// by ncmds. Callers may count on the 8-byte head of the result and must check any longer part they
// read.
const void* rdcrash_async_macho_next_command(const rdcrash_async_macho* image, const void* previous) {
    const rdcrash_async_mobject* commands = &image->load_cmds;
    if (previous == nullptr) {
        const void* first = reinterpret_cast<const void*>(commands->address);
        if (commands->length < COMMAND_HEAD_SIZE || !inLoadCommands(image, first, COMMAND_HEAD_SIZE)) {
            return nullptr;
        }
        return first;
    }
    if (!inLoadCommands(image, previous, COMMAND_HEAD_SIZE)) {
        return nullptr;
    }
    const std::uint32_t size = read32(image, previous, 4);
    // A size below the head's own 8 bytes cannot be a command, and a size of 0 would return the
    // same command for ever.
    if (size < COMMAND_HEAD_SIZE) {
        return nullptr;
    }
    // Reaching the end exactly is the normal finish: with commands of 72 and 80 bytes in 152, the
    // offsets are 0, 72 and then 152, which yields null.
    std::uint64_t next = 0;
    if (!rdcrash_async_address_apply_offset(reinterpret_cast<std::uintptr_t>(previous), size, &next)
        || next >= commands->address + commands->length) {
        return nullptr;
    }
    const void* command = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(next));
    // The head is tested first because the second test reads the size from it.
    if (!inLoadCommands(image, command, COMMAND_HEAD_SIZE) || !inLoadCommands(image, command, read32(image, command, 4))) {
        return nullptr;
    }
    return command;
}

const void* rdcrash_async_macho_next_command_type(const rdcrash_async_macho* image, const void* previous,
                                                  std::uint32_t type) {
    // The search starts after `previous`, so passing the last match continues without returning it
    // again.
    for (const void* command = rdcrash_async_macho_next_command(image, previous); command != nullptr;
         command = rdcrash_async_macho_next_command(image, command)) {
        if (read32(image, command, 0) == type) {
            return command;
        }
    }
    return nullptr;
}

const void* rdcrash_async_macho_find_command(const rdcrash_async_macho* image, std::uint32_t type) {
    return rdcrash_async_macho_next_command_type(image, nullptr, type);
}

const void* rdcrash_async_macho_find_segment_cmd(const rdcrash_async_macho* image, const char* segname) {
    for (const void* command = rdcrash_async_macho_find_command(image, segmentCommandType(image)); command != nullptr;
         command = rdcrash_async_macho_next_command_type(image, command, segmentCommandType(image))) {
        // A segment command too short for its fixed part ends the search. A returned pointer
        // therefore covers everything readSegment and the section count need.
        if (!inLoadCommands(image, command, segmentCommandSize(image))) {
            return nullptr;
        }
        // The name follows the 8-byte head.
        if (rdcrash_async_strncmp(static_cast<const char*>(command) + 8, segname, NAME_SIZE) == 0) {
            return command;
        }
    }
    return nullptr;
}

rdcrash_error_t rdcrash_async_macho_map_segment(const rdcrash_async_macho* image, const char* segname,
                                                rdcrash_async_macho_mapped_segment_t* result) {
    const void* command = rdcrash_async_macho_find_segment_cmd(image, segname);
    if (command == nullptr) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    const SegmentFacts segment = readSegment(image, command);
    result->fileoff = segment.fileoff;
    result->filesize = segment.filesize;
    // The size in memory is asked for, not the file size, and a readable prefix is enough, so
    // users must go by the length of the object rather than vmsize.
    return mapImageRange(image, segment.vmaddr, segment.vmsize, false, &result->mobj);
}

void rdcrash_async_macho_mapped_segment_free(rdcrash_async_macho_mapped_segment_t* segment) {
    rdcrash_async_mobject_free(&segment->mobj);
}

rdcrash_error_t rdcrash_async_macho_map_section(const rdcrash_async_macho* image, const char* segname,
                                                const char* sectname, rdcrash_async_mobject* result) {
    const void* command = rdcrash_async_macho_find_segment_cmd(image, segname);
    if (command == nullptr) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // The section count lies after the four address and size words and two 32-bit protection
    // fields: 56 + 8 = 64, or 40 + 8 = 48.
    const std::uint32_t count = read32(image, command, image->m64 ? 64 : 48);
    const auto* record = static_cast<const std::uint8_t*>(command) + segmentCommandSize(image);
    for (std::uint32_t index = 0; index < count; index++, record += sectionRecordSize(image)) {
        // The count comes from the image, so each record is checked before it is read; a count
        // that is too large ends here with an error.
        if (!inLoadCommands(image, record, sectionRecordSize(image))) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        if (rdcrash_async_strncmp(reinterpret_cast<const char*>(record), sectname, NAME_SIZE) == 0) {
            // The address follows the two 16-byte names, and the size follows the address: 40
            // after a 64-bit one, 36 after a 32-bit one. Here the whole range must be readable.
            return mapImageRange(image, readWord(image, record, 32, 32), readWord(image, record, 40, 36), true, result);
        }
    }
    return RDCRASH_ERR_NOT_FOUND;
}

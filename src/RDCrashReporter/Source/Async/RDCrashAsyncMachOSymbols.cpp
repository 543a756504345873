/*
 * Finds symbols by address or by name in the symbol table of a Mach-O image, and reads
 * NUL-terminated text from a task. A symbol lookup sets up a reader, which maps __LINKEDIT and
 * points its entry tables and string table into that mapping, scans the entries, and frees the
 * reader before returning. Table values are stored without the slide, so it is taken off the
 * address searched for and added to the address reported. The text reader copies nothing until its
 * length or pointer is first asked for, then keeps the copy until it is freed.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncMachOSymbols.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

// Flag in n_desc for a Thumb function, whose code address is given with the low bit set.
constexpr std::uint16_t N_ARM_THUMB_DEF = 0x0008;
// Defined in a section (N_SECT), not a debugging entry: (n_type & 0xEE) == 0x0E.
constexpr std::uint8_t CANDIDATE_MASK = 0xEE;
// The mask ignores the two external bits, 0x01 and 0x10, and keeps the debugging bits, so 0x0F
// passes as 0x0E while 0x01 (undefined) gives 0x00 and 0x24 (debugging) stays 0x24; both are
// refused.
constexpr std::uint8_t CANDIDATE_TYPE = 0x0E;
// Longest text read, in pages: a damaged pointer into a large area without a NUL ends the search instead of
// copying ever more pages.
constexpr std::uint64_t MAXIMUM_STRING_PAGES = 16;

// Does no bounds test; the command or table that holds `at` must have been checked first.
std::uint32_t read32(const rdcrash_async_macho* image, const void* at, std::size_t offset) {
    std::uint32_t value = 0;
    rdcrash_async_memcpy(&value, static_cast<const std::uint8_t*>(at) + offset, sizeof value);
    return image->byteorder->swap32(value);
}

// Both widths share 8 bytes of leading fields; the value after them takes 8 or 4 bytes.
std::uint64_t entrySize(const rdcrash_async_macho* image) {
    return image->m64 ? 16 : 12;
}

// Needs reader->symtab to be set. The product is 64 bits wide, so a large index does not wrap; the
// caller checks that the range lies in the table.
const void* entryTable(const rdcrash_async_macho_symtab_reader* reader, std::uint32_t first) {
    return static_cast<const std::uint8_t*>(reader->symtab) + first * entrySize(reader->image);
}

bool isCandidate(const rdcrash_async_macho_symtab_entry& entry) {
    return (entry.n_type & CANDIDATE_MASK) == CANDIDATE_TYPE;
}

// Scans `count` entries of a table, keeping the greatest value at or below `unslid` (the first met among equals,
// or, with `strictly`, only values greater than the kept one).
void scanForBest(const rdcrash_async_macho_symtab_reader* reader, const void* table, std::uint32_t count,
                 std::uint64_t unslid, bool* found, rdcrash_async_macho_symtab_entry* best) {
    // `found` and `best` carry over between calls, so a second table replaces the result only with
    // a greater value. For 0x1050 among 0x1000, 0x1040 and 0x1080 the entry at 0x1040 is kept.
    for (std::uint32_t index = 0; index < count; index++) {
        const rdcrash_async_macho_symtab_entry entry = rdcrash_async_macho_symtab_reader_read(reader, table, index);
        if (!isCandidate(entry) || entry.n_value > unslid) {
            continue;
        }
        if (!*found || entry.n_value > best->n_value) {
            *found = true;
            *best = entry;
        }
    }
}

} // namespace

// On failure nothing stays mapped, so the reader is to be freed only after success.
rdcrash_error_t rdcrash_async_macho_symtab_reader_init(rdcrash_async_macho_symtab_reader* reader,
                                                       const rdcrash_async_macho* image) {
    // The zeroed global and local table pointers later tell the address lookup that the image gave
    // no such split.
    rdcrash_async_memset(reader, 0, sizeof *reader);
    reader->image = image;
    const void* symtab = rdcrash_async_macho_find_command(image, RDCRASH_MACHO_LC_SYMTAB);
    if (symtab == nullptr || !rdcrash_async_mobject_verify_local_pointer(
                                 &image->load_cmds, reinterpret_cast<std::uintptr_t>(symtab), 0, 24)) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // This command is optional: if it is absent or cut short, the reader offers only the full
    // table.
    const void* dysymtab = rdcrash_async_macho_find_command(image, RDCRASH_MACHO_LC_DYSYMTAB);
    if (dysymtab != nullptr && !rdcrash_async_mobject_verify_local_pointer(
                                   &image->load_cmds, reinterpret_cast<std::uintptr_t>(dysymtab), 0, 24)) {
        dysymtab = nullptr;
    }
    // Only a readable prefix may be mapped, so both tables are checked against it below.
    if (rdcrash_async_macho_map_segment(image, "__LINKEDIT", &reader->linkedit) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_INTERNAL;
    }

    const rdcrash_async_mobject* linkedit = &reader->linkedit.mobj;
    // These offsets count from the start of the file, not of the segment.
    const std::uint64_t symbolOffset = read32(image, symtab, 8);
    const std::uint32_t symbolCount = read32(image, symtab, 12);
    const std::uint64_t stringOffset = read32(image, symtab, 16);
    const std::uint32_t stringSize = read32(image, symtab, 20);
    const std::uint64_t base = linkedit->task_address;
    // Offsets in the file below the segment's own offset cannot lie in it.
    void* entries = nullptr;
    void* strings = nullptr;
    if (symbolOffset >= reader->linkedit.fileoff && stringOffset >= reader->linkedit.fileoff) {
        // A file offset becomes an address by way of the segment's own offset: with fileoff
        // 0x8000, a table at 0x8200 starts 0x200 bytes into the mapping. The whole table is
        // checked here in 64-bit arithmetic, so entries with an index below the count need no
        // further test.
        entries = rdcrash_async_mobject_remap_address(linkedit, base + (symbolOffset - reader->linkedit.fileoff), 0,
                                                      symbolCount * entrySize(image));
        strings = rdcrash_async_mobject_remap_address(linkedit, base + (stringOffset - reader->linkedit.fileoff), 0,
                                                      stringSize);
    }
    if (entries == nullptr || strings == nullptr) {
        rdcrash_async_macho_mapped_segment_free(&reader->linkedit);
        return RDCRASH_ERR_INTERNAL;
    }
    reader->symtab = entries;
    reader->nsyms = symbolCount;
    reader->string_table = static_cast<const char*>(strings);
    reader->string_table_size = stringSize;

    if (dysymtab != nullptr) {
        // Held in 64 bits so that the sums below cannot wrap: 0xFFFFFFFF + 2 would be 1 in 32 bits
        // and pass the test.
        const std::uint64_t firstLocal = read32(image, dysymtab, 8);
        const std::uint64_t localCount = read32(image, dysymtab, 12);
        const std::uint64_t firstExternal = read32(image, dysymtab, 16);
        const std::uint64_t externalCount = read32(image, dysymtab, 20);
        if (firstExternal + externalCount > symbolCount || firstLocal + localCount > symbolCount) {
            rdcrash_async_macho_mapped_segment_free(&reader->linkedit);
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
        // Both pointers are set together, even for an empty range, so they are either both null or
        // both usable.
        reader->symtab_global = entryTable(reader, static_cast<std::uint32_t>(firstExternal));
        reader->nsyms_global = static_cast<std::uint32_t>(externalCount);
        reader->symtab_local = entryTable(reader, static_cast<std::uint32_t>(firstLocal));
        reader->nsyms_local = static_cast<std::uint32_t>(localCount);
    }
    return RDCRASH_ERR_NONE;
}

// Decodes one entry into host byte order. The index is not checked; it must be below the count
// that belongs to the given table.
rdcrash_async_macho_symtab_entry rdcrash_async_macho_symtab_reader_read(const rdcrash_async_macho_symtab_reader* reader,
                                                                        const void* symtab, std::uint32_t index) {
    const rdcrash_async_macho* image = reader->image;
    const auto* at = static_cast<const std::uint8_t*>(symtab) + index * entrySize(image);
    rdcrash_async_macho_symtab_entry entry{};
    entry.n_strx = read32(image, at, 0);
    entry.n_type = at[4];
    entry.n_sect = at[5];
    std::uint16_t description = 0;
    rdcrash_async_memcpy(&description, at + 6, sizeof description);
    entry.n_desc = image->byteorder->swap16(description);
    if (image->m64) {
        std::uint64_t value = 0;
        rdcrash_async_memcpy(&value, at + 8, sizeof value);
        entry.n_value = image->byteorder->swap64(value);
    } else {
        entry.n_value = read32(image, at, 8);
    }
    // n_value stays as stored for comparisons, while the normalized value carries the Thumb bit:
    // 0x4000 with the flag becomes 0x4001.
    entry.normalized_value = entry.n_value | ((entry.n_desc & N_ARM_THUMB_DEF) != 0 ? 1 : 0);
    return entry;
}

// The result points into the __LINKEDIT mapping and is valid only until the reader is freed.
const char* rdcrash_async_macho_symtab_reader_symbol_name(const rdcrash_async_macho_symtab_reader* reader,
                                                          std::uint32_t n_strx) {
    if (n_strx >= reader->string_table_size) {
        return nullptr;
    }
    const char* name = reader->string_table + n_strx;
    const auto* end = reinterpret_cast<const char*>(reader->linkedit.mobj.address + reader->linkedit.mobj.length);
    // The NUL is looked for up to the end of the mapping. A length equal to the room means there
    // is none, and the name is refused.
    const std::size_t room = static_cast<std::size_t>(end - name);
    if (rdcrash_async_strnlen(name, room) == room) {
        return nullptr;
    }
    return name;
}

void rdcrash_async_macho_symtab_reader_free(rdcrash_async_macho_symtab_reader* reader) {
    rdcrash_async_macho_mapped_segment_free(&reader->linkedit);
}

// Reports the nearest symbol at or below the address. Entries hold no size, so the address may lie
// well past the end of the function named. The callback runs once on success and not at all
// otherwise.
rdcrash_error_t rdcrash_async_macho_find_symbol_by_pc(const rdcrash_async_macho* image, std::uint64_t address,
                                                      rdcrash_async_found_symbol_cb callback, void* context) {
    rdcrash_async_macho_symtab_reader reader;
    const rdcrash_error_t error = rdcrash_async_macho_symtab_reader_init(&reader, image);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    // For example, 0x104001050 with a slide of 0x4000000 is looked up as 0x100001050.
    const std::uint64_t unslid = address - static_cast<std::uint64_t>(image->vmaddr_slide);
    bool found = false;
    rdcrash_async_macho_symtab_entry best{};
    if (reader.symtab_global != nullptr && reader.symtab_local != nullptr) {
        // Globals go first, so a global name wins over a local one with the same value.
        scanForBest(&reader, reader.symtab_global, reader.nsyms_global, unslid, &found, &best);
        scanForBest(&reader, reader.symtab_local, reader.nsyms_local, unslid, &found, &best);
    } else {
        scanForBest(&reader, reader.symtab, reader.nsyms, unslid, &found, &best);
    }

    rdcrash_error_t result = RDCRASH_ERR_NOT_FOUND;
    if (found) {
        // Only the winning entry has its name read; if that name is unusable the lookup fails
        // rather than falling back to a lower symbol.
        const char* name = rdcrash_async_macho_symtab_reader_symbol_name(&reader, best.n_strx);
        if (name == nullptr) {
            result = RDCRASH_ERR_INVALID_ARGUMENT;
        } else {
            // The name is unmapped soon after this call, so the callback must copy whatever it
            // wants to keep.
            callback(best.normalized_value + static_cast<std::uint64_t>(image->vmaddr_slide), name, context);
            result = RDCRASH_ERR_NONE;
        }
    }
    rdcrash_async_macho_symtab_reader_free(&reader);
    return result;
}

// Goes through the full table in order and takes the first match. `address` is written only on
// success.
rdcrash_error_t rdcrash_async_macho_find_symbol_by_name(const rdcrash_async_macho* image, const char* name,
                                                        std::uint64_t* address) {
    rdcrash_async_macho_symtab_reader reader;
    const rdcrash_error_t error = rdcrash_async_macho_symtab_reader_init(&reader, image);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    rdcrash_error_t result = RDCRASH_ERR_NOT_FOUND;
    for (std::uint32_t index = 0; index < reader.nsyms; index++) {
        const rdcrash_async_macho_symtab_entry entry = rdcrash_async_macho_symtab_reader_read(&reader, reader.symtab, index);
        if (!isCandidate(entry)) {
            continue;
        }
        // An entry with an unusable name is passed over here, as a later one may still match.
        const char* candidate = rdcrash_async_macho_symtab_reader_symbol_name(&reader, entry.n_strx);
        if (candidate != nullptr && rdcrash_async_strcmp(candidate, name) == 0) {
            *address = entry.normalized_value + static_cast<std::uint64_t>(image->vmaddr_slide);
            result = RDCRASH_ERR_NONE;
            // Leaves the loop rather than the function, so that the reader is still freed below.
            break;
        }
    }
    rdcrash_async_macho_symtab_reader_free(&reader);
    return result;
}

// Only records where the text is, so a bad address shows up at the first read. The image must
// outlive the string, as its task is used then.
rdcrash_error_t rdcrash_async_macho_string_init(rdcrash_async_macho_string* string, const rdcrash_async_macho* image,
                                                std::uint64_t address) {
    rdcrash_async_memset(string, 0, sizeof *string);
    string->image = image;
    string->address = address;
    return RDCRASH_ERR_NONE;
}

namespace {

// Maps one page from the text's start, and twice as many each time the NUL lies beyond the mapping: doubling keeps
// the bytes copied for a long text proportional to its length, where growing by one page would be quadratic.
rdcrash_error_t readString(rdcrash_async_macho_string* string) {
    // The first successful read is kept, so later calls cost nothing and see the same text.
    if (string->mapped) {
        return RDCRASH_ERR_NONE;
    }
    const std::uint64_t page = rdcrash_async_page_size();
    // Tries 1, 2, 4, 8 and 16 pages; with 4096-byte pages the last attempt covers 65536 bytes.
    for (std::uint64_t pages = 1; pages <= MAXIMUM_STRING_PAGES; pages *= 2) {
        const rdcrash_error_t error =
            rdcrash_async_mobject_init(&string->mobj, string->image->task, string->address, pages * page, false);
        if (error != RDCRASH_ERR_NONE) {
            return error;
        }
        const auto* text = reinterpret_cast<const char*>(string->mobj.address);
        const std::uint64_t length = rdcrash_async_strnlen(text, static_cast<std::size_t>(string->mobj.length));
        // A length below the mapped size means that a NUL was found inside the copy, so the text
        // can be used as a C string.
        if (length < string->mobj.length) {
            string->length = length;
            string->mapped = true;
            return RDCRASH_ERR_NONE;
        }
        // The larger mapping must reach further than this one, or the text never ends in readable memory.
        const bool grew = string->mobj.length == pages * page;
        // Each failed attempt is released before the next, so at most one mapping exists, and
        // `mapped` stays false until a read succeeds.
        rdcrash_async_mobject_free(&string->mobj);
        if (!grew) {
            return RDCRASH_ERR_INVALID_ARGUMENT;
        }
    }
    return RDCRASH_ERR_INVALID_ARGUMENT;
}

} // namespace

// The length leaves out the NUL; on failure the output is not written.
rdcrash_error_t rdcrash_async_macho_string_get_length(rdcrash_async_macho_string* string, std::uint64_t* length) {
    const rdcrash_error_t error = readString(string);
    if (error == RDCRASH_ERR_NONE) {
        *length = string->length;
    }
    return error;
}

// The pointer leads into the local copy, not the task, and is valid until the string is freed.
rdcrash_error_t rdcrash_async_macho_string_get_pointer(rdcrash_async_macho_string* string, const char** pointer) {
    const rdcrash_error_t error = readString(string);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    *pointer = static_cast<const char*>(rdcrash_async_mobject_remap_address(&string->mobj, string->address, 0, 1));
    return *pointer != nullptr ? RDCRASH_ERR_NONE : RDCRASH_ERR_ACCESS;
}

void rdcrash_async_macho_string_free(rdcrash_async_macho_string* string) {
    // Without a successful read there is nothing to release. Clearing the flag makes a second call
    // harmless and lets a later request read the text anew.
    if (string->mapped) {
        rdcrash_async_mobject_free(&string->mobj);
        string->mapped = false;
    }
}

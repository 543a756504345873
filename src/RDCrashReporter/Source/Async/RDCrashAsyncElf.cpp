/*
 * Turns the ELF header found at an address in a task into a filled rdcrash_async_elf, whose fields
 * then answer the later queries. rdcrash_async_elf_read checks the header and passes the program
 * header table to readProgramHeaders, which derives the load bias first because the task address
 * of every other segment rests on it. Notes give the build identifier during that walk; the
 * dynamic section is read afterwards to locate and count the symbols. Lacking a build identifier
 * or symbols is no failure, but an image without an executable segment is refused.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncElf.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"
#include "RDCrashReporter/Source/Reader/RDCrashCPUType.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PT_DYNAMIC = 2;
constexpr std::uint32_t PT_NOTE = 4;
constexpr std::uint32_t PT_GNU_EH_FRAME = 0x6474e550;
constexpr std::uint32_t PF_X = 1;
constexpr std::uint64_t DT_NULL = 0;
constexpr std::uint64_t DT_HASH = 4;
constexpr std::uint64_t DT_STRTAB = 5;
constexpr std::uint64_t DT_SYMTAB = 6;
constexpr std::uint64_t DT_STRSZ = 10;
constexpr std::uint64_t DT_SYMENT = 11;
constexpr std::uint64_t DT_GNU_HASH = 0x6ffffef5;
constexpr std::uint32_t NT_GNU_BUILD_ID = 3;
constexpr std::uint16_t EM_X86_64 = 62;
constexpr std::uint16_t EM_AARCH64 = 183;
constexpr std::uint32_t STT_FUNC = 2;
constexpr std::uint32_t STT_GNU_IFUNC = 10;
// Longest hash chain walked when counting the symbols of a GNU hash table; a damaged table cannot loop forever.
constexpr std::uint64_t MAXIMUM_SYMBOLS = 1U << 24;
// Symbol entries are 16 or 24 bytes; a damaged size far beyond that would make the table's size overflow.
constexpr std::uint64_t MAXIMUM_SYMBOL_ENTRY = 64;

// A field that is 32 bits wide in 32-bit images and 64 bits wide in 64-bit ones.
rdcrash_error_t readWord(const rdcrash_async_elf* image, const rdcrash_async_mobject* object, std::uint64_t address,
                         std::int64_t offset, std::uint64_t* result) {
    // The caller passes the field's offset for the image's class; only the width is chosen here. A
    // 32-bit value is widened with zeros, so callers can compute in 64 bits for both classes.
    if (image->is64) {
        return rdcrash_async_mobject_read_uint64(object, image->byteorder, address, offset, result);
    }
    std::uint32_t narrow = 0;
    const rdcrash_error_t error = rdcrash_async_mobject_read_uint32(object, image->byteorder, address, offset, &narrow);
    *result = narrow;
    return error;
}

// The program header fields used here, widened to 64 bits so that one structure serves both ELF
// classes.
struct ProgramHeader {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t memsz = 0;
};

// The first failed read sticks in `error` and skips the later ones, so on failure `result` may be
// partly filled and must not be used.
rdcrash_error_t readProgramHeader(const rdcrash_async_elf* image, const rdcrash_async_mobject* headers,
                                  std::uint64_t at, ProgramHeader* result) {
    const rdcrash_async_byteorder* order = image->byteorder;
    rdcrash_error_t error = rdcrash_async_mobject_read_uint32(headers, order, at, 0, &result->type);
    if (image->is64) {
        // The classes order their fields differently: the flags come second in a 64-bit header, at
        // offset 4, but near the end of a 32-bit one, at offset 24.
        if (error == RDCRASH_ERR_NONE) error = rdcrash_async_mobject_read_uint32(headers, order, at, 4, &result->flags);
        if (error == RDCRASH_ERR_NONE) error = rdcrash_async_mobject_read_uint64(headers, order, at, 8, &result->offset);
        if (error == RDCRASH_ERR_NONE) error = rdcrash_async_mobject_read_uint64(headers, order, at, 16, &result->vaddr);
        if (error == RDCRASH_ERR_NONE) error = rdcrash_async_mobject_read_uint64(headers, order, at, 40, &result->memsz);
        return error;
    }
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t memsz = 0;
    if (error == RDCRASH_ERR_NONE) error = rdcrash_async_mobject_read_uint32(headers, order, at, 4, &offset);
    if (error == RDCRASH_ERR_NONE) error = rdcrash_async_mobject_read_uint32(headers, order, at, 8, &vaddr);
    if (error == RDCRASH_ERR_NONE) error = rdcrash_async_mobject_read_uint32(headers, order, at, 20, &memsz);
    if (error == RDCRASH_ERR_NONE) error = rdcrash_async_mobject_read_uint32(headers, order, at, 24, &result->flags);
    result->offset = offset;
    result->vaddr = vaddr;
    result->memsz = memsz;
    return error;
}

// The task address of an image address, refusing sums that wrap.
bool taskAddress(const rdcrash_async_elf* image, std::uint64_t vaddr, std::uint64_t* result) {
    // With a bias of 0x7f0000000000, the image address 0x1000 becomes 0x7f0000001000. The builtin
    // stores the wrapped sum even when it reports an overflow, so `result` counts only when this
    // returns true.
    return !__builtin_add_overflow(vaddr, image->bias, result);
}

// Walks the notes until the first GNU build identifier and copies it into the image. Failing to
// map the notes or to find an identifier leaves has_uuid false, so that a later PT_NOTE segment is
// tried.
void readBuildId(rdcrash_async_elf* image, std::uint64_t address, std::uint64_t size) {
    rdcrash_async_mobject notes{};
    if (rdcrash_async_mobject_init(&notes, image->task, address, size, true) != RDCRASH_ERR_NONE) {
        return;
    }
    std::uint64_t cursor = address;
    const std::uint64_t end = address + notes.length;
    while (end - cursor >= 12) {
        std::uint32_t nameSize = 0;
        std::uint32_t descriptionSize = 0;
        std::uint32_t type = 0;
        rdcrash_async_mobject_read_uint32(&notes, image->byteorder, cursor, 0, &nameSize);
        rdcrash_async_mobject_read_uint32(&notes, image->byteorder, cursor, 4, &descriptionSize);
        rdcrash_async_mobject_read_uint32(&notes, image->byteorder, cursor, 8, &type);
        // Name and description are each padded to a multiple of 4, so a 5-byte name takes 8 bytes.
        // The sizes are widened before 3 is added, since a damaged size near the 32-bit maximum
        // would otherwise wrap to a tiny one.
        const std::uint64_t namePadded = (static_cast<std::uint64_t>(nameSize) + 3) & ~std::uint64_t{3};
        const std::uint64_t descriptionPadded = (static_cast<std::uint64_t>(descriptionSize) + 3) & ~std::uint64_t{3};
        const auto* name =
            static_cast<const char*>(rdcrash_async_mobject_remap_address(&notes, cursor, 12, nameSize));
        // A note is a 12-byte head, the padded name, then the description. The remapping checks
        // that the unpadded lengths lie inside the mapped notes before either pointer is used.
        const auto* description = static_cast<const std::uint8_t*>(rdcrash_async_mobject_remap_address(
            &notes, cursor, static_cast<std::int64_t>(12 + namePadded), descriptionSize));
        if (name == nullptr || description == nullptr) {
            break;
        }
        // The name's size counts its NUL, so "GNU" has size 4 and the comparison covers the NUL
        // too.
        if (type == NT_GNU_BUILD_ID && nameSize == 4 && std::memcmp(name, "GNU", 4) == 0) {
            // A 20-byte identifier is cut to its first 16 bytes. A shorter one leaves the rest of
            // uuid at the zeros that rdcrash_async_elf_read put there.
            const std::uint32_t copied = descriptionSize < 16 ? descriptionSize : 16;
            std::memcpy(image->uuid, description, copied);
            image->has_uuid = true;
            break;
        }
        // Moves to the next note: a 4-byte name and a 20-byte description advance the cursor by 12
        // + 4 + 20 = 36 bytes.
        cursor += 12 + namePadded + descriptionPadded;
    }
    rdcrash_async_mobject_free(&notes);
}

// Symbols the GNU hash table covers: one past the last symbol of the chain that starts at the highest bucket.
std::uint64_t countGnuHashSymbols(const rdcrash_async_elf* image, std::uint64_t table) {
    const rdcrash_task_t task = image->task;
    const rdcrash_async_byteorder* order = image->byteorder;
    std::uint32_t bucketCount = 0;
    std::uint32_t symbolOffset = 0;
    std::uint32_t bloomSize = 0;
    // The table starts with four 32-bit words, of which the fourth, the bloom filter's shift, is
    // not needed for counting. Capping both counts bounds how much is mapped and how far the
    // bucket address can move.
    if (rdcrash_async_task_read_uint32(task, order, table, 0, &bucketCount) != RDCRASH_ERR_NONE
        || rdcrash_async_task_read_uint32(task, order, table, 4, &symbolOffset) != RDCRASH_ERR_NONE
        || rdcrash_async_task_read_uint32(task, order, table, 8, &bloomSize) != RDCRASH_ERR_NONE
        || bucketCount > MAXIMUM_SYMBOLS || bloomSize > MAXIMUM_SYMBOLS) {
        return 0;
    }
    // The buckets follow the 16-byte head and the bloom filter, whose words are as wide as the
    // image's class. Two filter words in a 64-bit image put the buckets at table + 32.
    const std::uint64_t buckets = table + 16 + static_cast<std::uint64_t>(bloomSize) * (image->is64 ? 8 : 4);
    rdcrash_async_mobject bucketTable{};
    if (bucketCount == 0
        || rdcrash_async_mobject_init(&bucketTable, task, buckets, std::uint64_t{bucketCount} * 4, true)
               != RDCRASH_ERR_NONE) {
        return 0;
    }
    // Each bucket holds the index of the first symbol in its chain, or 0 when empty. Chains lie
    // one after another in symbol order, so the chain with the highest start holds the last
    // symbol.
    std::uint32_t highest = 0;
    for (std::uint32_t bucket = 0; bucket < bucketCount; bucket++) {
        std::uint32_t first = 0;
        rdcrash_async_mobject_read_uint32(&bucketTable, order, buckets, std::int64_t{bucket} * 4, &first);
        highest = first > highest ? first : highest;
    }
    rdcrash_async_mobject_free(&bucketTable);
    // With no filled bucket, only the unhashed symbols before symbolOffset exist. Returning here
    // also keeps `index - symbolOffset` below from wrapping.
    if (highest < symbolOffset) {
        return symbolOffset;
    }
    const std::uint64_t chains = buckets + std::uint64_t{bucketCount} * 4;
    // The hash array has no entries for symbols below symbolOffset, hence the subtraction. With
    // symbolOffset 1 and highest 5, the first hash read is at chains + 16. A set lowest bit marks
    // a chain's last symbol; found at index 7, it gives a count of 8.
    for (std::uint64_t index = highest; index < MAXIMUM_SYMBOLS; index++) {
        std::uint32_t hash = 0;
        if (rdcrash_async_task_read_uint32(task, order, chains, static_cast<std::int64_t>((index - symbolOffset) * 4),
                                           &hash)
            != RDCRASH_ERR_NONE) {
            return 0;
        }
        if ((hash & 1) != 0) {
            return index + 1;
        }
    }
    // No end of chain came within the limit, so the count is unknown and the caller treats the
    // image as having no symbols.
    return 0;
}

// Reads the dynamic section's table addresses. The loader rewrites most of them to task addresses in place; a
// value below the image's first byte is still an image address (read-only sections such as the vDSO's).
void readDynamicSymbols(rdcrash_async_elf* image, std::uint64_t address, std::uint64_t size) {
    // Failing to map the section returns early and leaves symbol_count at 0, which tells readers
    // that there are no symbols to use.
    rdcrash_async_mobject dynamic{};
    if (rdcrash_async_mobject_init(&dynamic, image->task, address, size, true) != RDCRASH_ERR_NONE) {
        return;
    }
    const std::uint64_t entrySize = image->is64 ? 16 : 8;
    const std::int64_t valueOffset = image->is64 ? 8 : 4;
    std::uint64_t hash = 0;
    std::uint64_t gnuHash = 0;
    std::uint64_t entries = 0;
    // The condition asks for a whole entry, so a trailing fragment of the section is ignored.
    for (std::uint64_t at = address; at - address + entrySize <= dynamic.length; at += entrySize) {
        std::uint64_t tag = 0;
        std::uint64_t value = 0;
        readWord(image, &dynamic, at, 0, &tag);
        readWord(image, &dynamic, at, valueOffset, &value);
        const bool isAddress = tag == DT_HASH || tag == DT_GNU_HASH || tag == DT_STRTAB || tag == DT_SYMTAB;
        // Only the four address tags are adjusted; DT_STRSZ and DT_SYMENT hold plain sizes that
        // are often below header_address and must stay as they are. An address whose sum wraps is
        // dropped as if its entry were absent.
        if (isAddress && value < image->header_address && !taskAddress(image, value, &value)) {
            continue;
        }
        switch (tag) {
        // A `break` here leaves only the switch, so the end of the list is signalled by moving
        // `at` to the section's end, where the loop condition fails.
        case DT_NULL: at = address + dynamic.length; break;
        case DT_HASH: hash = value; break;
        case DT_GNU_HASH: gnuHash = value; break;
        case DT_STRTAB: image->strtab_address = value; break;
        case DT_SYMTAB: image->symtab_address = value; break;
        case DT_STRSZ: image->strtab_size = value; break;
        case DT_SYMENT: entries = value; break;
        default: break;
        }
    }
    rdcrash_async_mobject_free(&dynamic);

    // Without DT_SYMENT the standard entry size of the class is assumed.
    image->symbol_entry_size = entries != 0 ? entries : (image->is64 ? 24 : 16);
    std::uint32_t chainCount = 0;
    // The second word of a DT_HASH table is its chain count, which equals the number of symbols.
    // It is preferred because one read gives it; the GNU table states no count and has to be
    // walked, and serves when DT_HASH is absent or unreadable.
    if (hash != 0 && rdcrash_async_task_read_uint32(image->task, image->byteorder, hash, 4, &chainCount)
                         == RDCRASH_ERR_NONE) {
        image->symbol_count = chainCount;
    } else if (gnuHash != 0) {
        image->symbol_count = countGnuHashSymbols(image, gnuHash);
    }
    // A table that fails any check is disabled through its count alone; the address fields may
    // keep values, so readers must go by symbol_count. The limits of 2^24 symbols and 64 bytes
    // each keep the table's size within 2^30 bytes.
    if (image->symtab_address == 0 || image->strtab_address == 0 || image->strtab_size == 0
        || image->symbol_entry_size < (image->is64 ? 24U : 16U) || image->symbol_entry_size > MAXIMUM_SYMBOL_ENTRY
        || image->symbol_count > MAXIMUM_SYMBOLS) {
        image->symbol_count = 0;
    }
}

rdcrash_error_t readProgramHeaders(rdcrash_async_elf* image, std::uint64_t table, std::uint16_t count,
                                   std::uint16_t entrySize) {
    // The entry size is used as the stride between headers, so one larger than the standard 56 or
    // 32 bytes is accepted, while a smaller one would make neighbouring headers overlap.
    if (entrySize < (image->is64 ? 56 : 32) || count == 0) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    rdcrash_async_mobject headers{};
    const rdcrash_error_t mapped =
        rdcrash_async_mobject_init(&headers, image->task, table, std::uint64_t{count} * entrySize, true);
    if (mapped != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    bool haveBias = false;
    std::uint64_t dynamicAddress = 0;
    std::uint64_t dynamicSize = 0;
    for (std::uint16_t index = 0; index < count; index++) {
        ProgramHeader header;
        if (readProgramHeader(image, &headers, table + std::uint64_t{index} * entrySize, &header) != RDCRASH_ERR_NONE) {
            break;
        }
        // For a position-independent image with vaddr 0 and offset 0, the bias is the header's own
        // address. For one linked at 0x400000 and loaded there, it is 0.
        if (header.type == PT_LOAD && !haveBias) {
            // The first loadable segment holds the ELF header at its file offset.
            image->bias = image->header_address - (header.vaddr - header.offset);
            haveBias = true;
        }
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        // Segments listed before the first PT_LOAD are passed over, since no task address can be
        // computed yet. So is a segment whose start or end would wrap.
        if (!haveBias || !taskAddress(image, header.vaddr, &start) || __builtin_add_overflow(start, header.memsz, &end)) {
            continue;
        }
        // Later executable segments overwrite earlier ones, so text_end comes from the last one in
        // table order that ends above the header.
        if (header.type == PT_LOAD && (header.flags & PF_X) != 0 && end > image->header_address) {
            image->text_end = end;
        } else if (header.type == PT_GNU_EH_FRAME) {
            image->eh_frame_hdr_address = start;
            image->eh_frame_hdr_size = header.memsz;
        } else if (header.type == PT_DYNAMIC) {
            dynamicAddress = start;
            dynamicSize = header.memsz;
        } else if (header.type == PT_NOTE && !image->has_uuid && header.memsz != 0) {
            readBuildId(image, start, header.memsz);
        }
    }
    rdcrash_async_mobject_free(&headers);
    // text_end is still 0 from the initial clearing when no usable executable segment was seen, so
    // 0 serves as the mark for that.
    if (image->text_end == 0) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    if (dynamicSize != 0) {
        readDynamicSymbols(image, dynamicAddress, dynamicSize);
    }
    return RDCRASH_ERR_NONE;
}

} // namespace

// On success the image owns a heap copy of the name, to be released with rdcrash_nasync_elf_free.
// An image already holding a name must be freed before it is used here again, since the reading
// clears the whole structure.
rdcrash_error_t rdcrash_nasync_elf_init(rdcrash_async_elf* image, rdcrash_task_t task, const char* name,
                                        std::uint64_t header_address) {
    const rdcrash_error_t error = rdcrash_async_elf_read(image, task, header_address);
    if (error != RDCRASH_ERR_NONE) {
        return error;
    }
    image->name = strdup(name != nullptr ? name : "");
    return image->name != nullptr ? RDCRASH_ERR_NONE : RDCRASH_ERR_NO_MEMORY;
}

// Clearing the pointer makes a second call harmless. The call is also fine after a failed init,
// because the reading sets the name to null before anything can fail.
void rdcrash_nasync_elf_free(rdcrash_async_elf* image) {
    std::free(image->name);
    image->name = nullptr;
}

// RUNS-DURING-CRASH: from here on.

rdcrash_error_t rdcrash_async_elf_read(rdcrash_async_elf* image, rdcrash_task_t task, std::uint64_t header_address) {
    // Later steps rely on this clearing: has_uuid, text_end and symbol_count must start as false
    // or 0 to mean "not found".
    rdcrash_async_memset(image, 0, sizeof *image);
    image->task = task;
    image->header_address = header_address;

    std::uint8_t header[64] = {};
    // 52 bytes are the whole 32-bit header and enough to learn the class; the 12 bytes that a
    // 64-bit header adds are fetched once the class is known.
    if (rdcrash_async_task_memcpy(task, header_address, 0, header, 52) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_INTERNAL;
    }
    // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 for little, 2
    // for big endian). Both must be settled before any wider field can be decoded.
    if (std::memcmp(header, "\x7f" "ELF", 4) != 0 || (header[4] != 1 && header[4] != 2)
        || (header[5] != 1 && header[5] != 2)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    image->is64 = header[4] == 2;
    image->byteorder = header[5] == 1 ? rdcrash_async_byteorder_little_endian() : rdcrash_async_byteorder_big_endian();
    if (image->is64 && rdcrash_async_task_memcpy(task, header_address, 52, header + 52, 12) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_INTERNAL;
    }

    std::uint16_t machine = 0;
    std::uint16_t entrySize = 0;
    std::uint16_t count = 0;
    std::uint64_t tableOffset = 0;
    // Offset 18 holds the machine in both classes. The later fields shift because a 64-bit header
    // has wider addresses, so they are picked by class.
    std::memcpy(&machine, header + 18, 2);
    if (image->is64) {
        std::memcpy(&tableOffset, header + 32, 8);
        std::memcpy(&entrySize, header + 54, 2);
        std::memcpy(&count, header + 56, 2);
        tableOffset = image->byteorder->swap64(tableOffset);
    } else {
        std::uint32_t narrow = 0;
        std::memcpy(&narrow, header + 28, 4);
        std::memcpy(&entrySize, header + 42, 2);
        std::memcpy(&count, header + 44, 2);
        tableOffset = image->byteorder->swap32(narrow);
    }
    image->machine = image->byteorder->swap16(machine);
    std::uint64_t table = 0;
    if (__builtin_add_overflow(header_address, tableOffset, &table)) {
        return RDCRASH_ERR_INVALID_ARGUMENT;
    }
    return readProgramHeaders(image, table, image->byteorder->swap16(count), image->byteorder->swap16(entrySize));
}

bool rdcrash_async_elf_contains_address(const rdcrash_async_elf* image, std::uint64_t address) {
    // The range is half-open: text_end itself is outside. Gaps between the segments count as
    // inside, as nothing finer than the two ends is kept.
    return address >= image->header_address && address < image->text_end;
}

std::uint64_t rdcrash_async_elf_cpu_type(const rdcrash_async_elf* image) {
    switch (image->machine) {
    case EM_X86_64: return RDCrashCPUTypeX86_64;
    case EM_AARCH64: return RDCrashCPUTypeARM64;
    default: return 0;
    }
}

std::uint64_t rdcrash_async_elf_cpu_subtype(const rdcrash_async_elf* image) {
    return image->machine == EM_X86_64 ? RDCrashCPUSubtypeX86All : RDCrashCPUSubtypeARM64All;
}

rdcrash_error_t rdcrash_async_elf_map_eh_frame_hdr(const rdcrash_async_elf* image, rdcrash_async_mobject* result) {
    // Tests the size rather than the address, so an empty segment counts as none.
    if (image->eh_frame_hdr_size == 0) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // On success the caller owns the mapping and must release it with rdcrash_async_mobject_free.
    return rdcrash_async_mobject_init(result, image->task, image->eh_frame_hdr_address, image->eh_frame_hdr_size, true);
}

/*
 * Finds a full symbol table on disk for an image loaded in a task, first in the image's own file
 * and then in the detached debug file named by its build identifier. Each candidate must match the
 * image's class, byte order, processor and build identifier before its sections are used. The
 * result is a descriptor plus the offsets of the symbols and their names, which callers fetch with
 * rdcrash_async_elf_file_read. Opens and reads go through raw system calls, and an optional budget
 * of bytes and time, shared through a pointer, limits them.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncElfFile.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncStallingFiles.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// RUNS-DURING-CRASH: everything in this file.

namespace {

constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_STRTAB = 3;
constexpr std::uint32_t SHT_NOTE = 7;
constexpr std::uint32_t NT_GNU_BUILD_ID = 3;
// Where the distribution installs detached debug files, by build identifier.
constexpr char kDebugFileDirectory[] = "/usr/lib/debug/.build-id/";
constexpr std::uint64_t kMaximumBuildId = RDCRASH_ASYNC_ELF_FILE_BUILD_ID_MAXIMUM;
// Note sections hold a few small notes, the build identifier among the first; one is read no further than this.
constexpr std::uint64_t kMaximumNotesRead = 64 * 1024;
// Section headers are read this many at a time, into a buffer on the stack; larger headers than this are refused.
constexpr std::uint64_t kSectionsPerRead = 32;
constexpr std::uint64_t kLargestSectionHeader = 128;
// The folder, two digits, '/', the other digits, ".debug" and the NUL.
constexpr std::uint64_t kDebugFilePathSize = sizeof kDebugFileDirectory + 2 * kMaximumBuildId + 8;

// A size of 0 means that no identifier was found.
struct BuildId {
    std::uint8_t bytes[kMaximumBuildId];
    std::uint64_t size;
};

// The section header fields used here, widened so that both classes share them. For a symbol
// table, `link` is the index of the section holding its names.
struct Section {
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
    std::uint64_t entrySize;
};

// Where the section headers lie.
struct SectionTable {
    std::uint64_t offset;
    std::uint64_t entrySize;
    std::uint64_t count;
};

// Copies the bytes rather than dereferencing a cast pointer, because `at` may be unaligned, then
// converts from the image's byte order.
std::uint16_t read16(const rdcrash_async_elf* image, const std::uint8_t* at) {
    std::uint16_t value = 0;
    rdcrash_async_memcpy(&value, at, 2);
    return image->byteorder->swap16(value);
}

std::uint32_t read32(const rdcrash_async_elf* image, const std::uint8_t* at) {
    std::uint32_t value = 0;
    rdcrash_async_memcpy(&value, at, 4);
    return image->byteorder->swap32(value);
}

std::uint64_t readWord(const rdcrash_async_elf* image, const std::uint8_t* at) {
    if (!image->is64) {
        return read32(image, at);
    }
    std::uint64_t value = 0;
    rdcrash_async_memcpy(&value, at, 8);
    return image->byteorder->swap64(value);
}

// The file must be of the image's class, byte order and processor.
bool readSectionTable(const rdcrash_async_elf_file* file, const rdcrash_async_elf* image, SectionTable* table) {
    std::uint8_t header[64];
    const std::uint64_t size = image->is64 ? 64 : 52;
    // The byte orders are compared by pointer, which relies on each order function returning the
    // same object at every call. The order is checked before the machine because read16 decodes
    // with the image's order.
    if (!rdcrash_async_elf_file_read(file, 0, header, size) || std::memcmp(header, "\x7f" "ELF", 4) != 0
        || header[4] != (image->is64 ? 2 : 1)
        || image->byteorder != (header[5] == 1 ? rdcrash_async_byteorder_little_endian()
                                               : rdcrash_async_byteorder_big_endian())
        || read16(image, header + 18) != image->machine) {
        return false;
    }
    table->offset = readWord(image, header + (image->is64 ? 40 : 32));
    table->entrySize = read16(image, header + (image->is64 ? 58 : 46));
    table->count = read16(image, header + (image->is64 ? 60 : 48));
    // The lower bound keeps decodeSection within one entry. The upper one keeps a batch inside
    // forEachSection's buffer: 32 headers of at most 128 bytes fill its 4096 bytes.
    return table->entrySize >= (image->is64 ? 64U : 40U) && table->entrySize <= kLargestSectionHeader;
}

// `at` must have 64 readable bytes for a 64-bit image and 40 for a 32-bit one. `type` sits at
// offset 4 in both classes; the other fields move because flags, address, offset and size are
// wider in 64-bit headers.
void decodeSection(const rdcrash_async_elf* image, const std::uint8_t* at, Section* section) {
    section->type = read32(image, at + 4);
    if (image->is64) {
        section->offset = readWord(image, at + 24);
        section->size = readWord(image, at + 32);
        section->link = read32(image, at + 40);
        section->entrySize = readWord(image, at + 56);
    } else {
        section->offset = read32(image, at + 16);
        section->size = read32(image, at + 20);
        section->link = read32(image, at + 24);
        section->entrySize = read32(image, at + 36);
    }
}

// Fetches a single header by index, for following a section's `link`. The index comes from the
// file, so it is checked against the count first.
bool readSection(const rdcrash_async_elf_file* file, const rdcrash_async_elf* image, const SectionTable& table,
                 std::uint64_t index, Section* section) {
    std::uint8_t at[64];
    if (index >= table.count
        || !rdcrash_async_elf_file_read(file, table.offset + index * table.entrySize, at, image->is64 ? 64 : 40)) {
        return false;
    }
    decodeSection(image, at, section);
    return true;
}

// Calls `visit` with each section header in turn, read a batch at a time (each read is a system call), until it
// returns true.
template <typename Visit>
void forEachSection(const rdcrash_async_elf_file* file, const rdcrash_async_elf* image, const SectionTable& table,
                    Visit visit) {
    std::uint8_t headers[kSectionsPerRead * kLargestSectionHeader];
    // With 70 sections the batches are 32, 32 and 6. A failed read ends the walk without a report,
    // so callers see only what was visited before it.
    for (std::uint64_t first = 0; first < table.count; first += kSectionsPerRead) {
        const std::uint64_t count = table.count - first < kSectionsPerRead ? table.count - first : kSectionsPerRead;
        if (!rdcrash_async_elf_file_read(file, table.offset + first * table.entrySize, headers,
                                         count * table.entrySize)) {
            return;
        }
        for (std::uint64_t index = 0; index < count; index++) {
            Section section{};
            decodeSection(image, headers + index * table.entrySize, &section);
            if (visit(section)) {
                return;
            }
        }
    }
}

// The monotonic clock is used because setting the wall clock does not move it, which would stretch
// or cut short a deadline.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Once the budget is spent it stays spent, so that a later small read cannot slip in after a refused large one.
bool spend(rdcrash_async_elf_file_budget* budget, std::uint64_t size) {
    // A refusal, whether for bytes or for time, sets the remaining bytes to 0; a granted request
    // is deducted before the read takes place.
    if (size > budget->bytes || monotonicNanoseconds() >= budget->deadline_nanoseconds) {
        budget->bytes = 0;
        return false;
    }
    budget->bytes -= size;
    return true;
}

bool insideFile(const rdcrash_async_elf_file* file, std::uint64_t offset, std::uint64_t size) {
    // Written as a subtraction so that a huge offset or size from the file cannot wrap a sum. In a
    // file of 100 bytes, offset 90 with size 20 fails because 20 exceeds the 10 that remain; the
    // first test keeps the subtraction from wrapping.
    return offset <= file->size && size <= file->size - offset;
}

// The last GNU build identifier among the file's notes.
bool readBuildId(const rdcrash_async_elf_file* file, const rdcrash_async_elf* image, const SectionTable& table,
                 BuildId* buildId) {
    buildId->size = 0;
    // The visitor returns false throughout, so every note section is visited and a later
    // identifier replaces an earlier one.
    forEachSection(file, image, table, [&](const Section& notes) {
        if (notes.type != SHT_NOTE || !insideFile(file, notes.offset, notes.size)) {
            return false;
        }
        const std::uint64_t size = notes.size < kMaximumNotesRead ? notes.size : kMaximumNotesRead;
        // Padding can carry `at` beyond `size`, where `size - at` wraps to a large number; the
        // second test catches that.
        for (std::uint64_t at = 0; size - at >= 12 && at < size;) {
            // Reads the 12-byte note head and the first 4 bytes of the name in one call, just
            // enough to recognise "GNU" with its NUL.
            std::uint8_t head[16];
            if (!rdcrash_async_elf_file_read(file, notes.offset + at, head, sizeof head)) {
                break;
            }
            const std::uint64_t nameSize = read32(image, head);
            const std::uint64_t descriptionSize = read32(image, head + 4);
            // For a note at 0 with a 4-byte name, the description begins at 12 + 4 = 16; with 20
            // bytes of description, the next note begins at 36.
            const std::uint64_t description = at + 12 + ((nameSize + 3) & ~std::uint64_t{3});
            // Checked against the section's full size rather than the capped one, so a note that
            // starts below the cap may extend past it.
            if (description > notes.size || descriptionSize > notes.size - description) {
                break;
            }
            // The limit on descriptionSize protects the fixed buffer and must be tested before the
            // read that fills it.
            if (read32(image, head + 8) == NT_GNU_BUILD_ID && nameSize == 4 && std::memcmp(head + 12, "GNU", 4) == 0
                && descriptionSize <= kMaximumBuildId
                && rdcrash_async_elf_file_read(file, notes.offset + description, buildId->bytes, descriptionSize)) {
                buildId->size = descriptionSize;
            }
            at = description + ((descriptionSize + 3) & ~std::uint64_t{3});
        }
        return false;
    });
    return buildId->size != 0;
}

// A string table ends with a NUL, so that every name in it ends inside it.
bool endsWithNul(const rdcrash_async_elf_file* file, const Section& names) {
    char last = 1;
    // An empty table has no last byte, so its size is tested before 1 is subtracted. The caller
    // has already checked that the table lies inside the file.
    return names.size != 0 && rdcrash_async_elf_file_read(file, names.offset + names.size - 1, &last, 1) && last == 0;
}

// The first .symtab, with the entry size of its class, a string table for its names, and both inside the file.
bool findSymbolTable(rdcrash_async_elf_file* file, const rdcrash_async_elf* image, const SectionTable& table) {
    const std::uint64_t entrySize = image->is64 ? 24 : 16;
    bool found = false;
    forEachSection(file, image, table, [&](const Section& symbols) {
        if (symbols.type != SHT_SYMTAB) {
            return false;
        }
        Section names{};
        // The file's fields are set only after all these checks pass. Readers can then rely on
        // entries of the expected size and on names that end inside the table.
        if (symbols.entrySize == entrySize && insideFile(file, symbols.offset, symbols.size)
            && readSection(file, image, table, symbols.link, &names) && names.type == SHT_STRTAB
            && insideFile(file, names.offset, names.size) && endsWithNul(file, names)) {
            file->symbols_offset = symbols.offset;
            // The division drops a trailing partial entry: 100 bytes of 24-byte entries count as 4
            // symbols.
            file->symbol_count = symbols.size / entrySize;
            file->symbol_entry_size = entrySize;
            file->names_offset = names.offset;
            file->names_size = names.size;
            found = true;
        }
        // Stops at the first symbol table even when it was rejected; a later one is not tried.
        return true;
    });
    return found;
}

// Opened without blocking: a name without a path (the vDSO's) is looked for in the working directory, where a pipe
// of that name would wait for a writer. An open is paid from the budget as a read is: none starts once it is spent.
bool openRegular(rdcrash_async_elf_file* file, const char* path) {
    if (file->budget != nullptr && !spend(file->budget, 0)) {
        return false;
    }
    file->descriptor = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // On failure the descriptor may already be open and stays in `file`, so callers must close the
    // file whatever this returns. Directories, pipes and devices are refused because their size
    // and reads do not behave like a file's.
    if (file->descriptor < 0 || syscall(SYS_fstat, file->descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    file->size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// The file's build identifier must begin with the image's.
bool openMatching(rdcrash_async_elf_file* file, const rdcrash_async_elf* image, const char* path,
                  SectionTable* table, BuildId* buildId) {
    // The order matters: the open sets the size that bounds every read, and the section table must
    // be known before the notes can be found. A false result can leave the file open for the
    // caller to close.
    if (!openRegular(file, path) || !readSectionTable(file, image, table)
        || !readBuildId(file, image, *table, buildId)) {
        return false;
    }
    // The image keeps at most 16 bytes, so a 20-byte identifier is compared by its first 16 and an
    // 8-byte one by all 8. An image without an identifier matches no file.
    const std::uint64_t compared = buildId->size < sizeof image->uuid ? buildId->size : sizeof image->uuid;
    return image->has_uuid && compared != 0 && std::memcmp(buildId->bytes, image->uuid, compared) == 0;
}

// The bytes ab cd ef give "/usr/lib/debug/.build-id/ab/cdef.debug". `path` needs room for
// kDebugFilePathSize characters, and build_id must already be filled in.
void debugFilePath(const rdcrash_async_elf_file* file, char* path) {
    static const char digits[] = "0123456789abcdef";
    std::uint64_t length = 0;
    for (const char* at = kDebugFileDirectory; *at != 0; at++) {
        path[length++] = *at;
    }
    for (std::uint64_t index = 0; index < file->build_id_size; index++) {
        path[length++] = digits[file->build_id[index] >> 4];
        path[length++] = digits[file->build_id[index] & 0xF];
        if (index == 0) {
            path[length++] = '/';
        }
    }
    for (const char* at = ".debug"; *at != 0; at++) {
        path[length++] = *at;
    }
    path[length] = 0;
}

} // namespace

// On success the file stays open and the caller must close it; on failure it is already closed.
// The budget is kept by pointer, so it must outlive the file's use. A null budget means no limits,
// and skips the checks for files that may stall.
rdcrash_error_t rdcrash_async_elf_file_open_symbols(rdcrash_async_elf_file* file, const rdcrash_async_elf* image,
                                                    rdcrash_async_elf_file_budget* budget) {
    *file = rdcrash_async_elf_file{};
    // -1 marks that nothing is open, which lets the failure paths call close without knowing how
    // far they got.
    file->descriptor = -1;
    file->budget = budget;
    if (image->name == nullptr) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // A bounded (crash-time) reading leaves alone the files whose reads could wait for good.
    const bool bounded = budget != nullptr;
    SectionTable table{};
    BuildId own{};
    if ((bounded && rdcrash_async_mapped_file_may_stall(image->header_address))
        || !openMatching(file, image, image->name, &table, &own)) {
        rdcrash_async_elf_file_close(file);
        return RDCRASH_ERR_NOT_FOUND;
    }
    // Saved before the symbol table is sought, because debugFilePath builds the second path from
    // it, both here and in a later reopen.
    rdcrash_async_memcpy(file->build_id, own.bytes, own.size);
    file->build_id_size = own.size;
    if (findSymbolTable(file, image, table)) {
        return RDCRASH_ERR_NONE;
    }
    // Closed before the debug file is opened, since openRegular overwrites the descriptor and
    // would leak this one.
    rdcrash_async_elf_file_close(file);
    char path[kDebugFilePathSize];
    debugFilePath(file, path);
    BuildId debug{};
    // Records which file the offsets belong to, so that rdcrash_async_elf_file_reopen picks the
    // same path.
    file->is_debug_file = true;
    // openMatching compares at most 16 bytes with the image, so the debug file's identifier must
    // also equal the own file's in full length and content.
    if (!(bounded && rdcrash_async_path_may_stall(path)) && openMatching(file, image, path, &table, &debug)
        && debug.size == own.size && std::memcmp(debug.bytes, own.bytes, own.size) == 0 && findSymbolTable(file, image, table)) {
        return RDCRASH_ERR_NONE;
    }
    rdcrash_async_elf_file_close(file);
    return RDCRASH_ERR_NOT_FOUND;
}

// Expects a file that open_symbols found and that has since been closed. The path is rebuilt from
// the build identifier or the image's name, and the stored offsets are kept, not looked up again.
bool rdcrash_async_elf_file_reopen(rdcrash_async_elf_file* file, const rdcrash_async_elf* image) {
    char path[kDebugFilePathSize];
    if (file->is_debug_file) {
        debugFilePath(file, path);
    }
    const std::uint64_t size = file->size;
    // A different size shows that the file was replaced or changed, so the stored offsets no
    // longer apply. openRegular overwrites the size, hence the copy taken before and its return on
    // failure, which lets a further attempt compare with the original.
    if (!openRegular(file, file->is_debug_file ? path : image->name) || file->size != size) {
        rdcrash_async_elf_file_close(file);
        file->size = size;
        return false;
    }
    return true;
}

void rdcrash_async_elf_file_close(rdcrash_async_elf_file* file) {
    if (file->descriptor >= 0) {
        syscall(SYS_close, file->descriptor);
    }
    // Resetting the descriptor makes repeated calls harmless and keeps a number since reused by
    // another file from being closed.
    file->descriptor = -1;
}

void rdcrash_async_elf_file_budget_init(rdcrash_async_elf_file_budget* budget, std::uint64_t bytes,
                                        std::int64_t nanoseconds) {
    budget->bytes = bytes;
    // The duration becomes a fixed point in time here, so time counts from this call and not from
    // the first read.
    budget->deadline_nanoseconds = monotonicNanoseconds() + nanoseconds;
}

bool rdcrash_async_elf_file_budget_has_time(rdcrash_async_elf_file_budget* budget) {
    // A request for zero bytes takes nothing from the budget, so this tests the deadline; once
    // that has passed, it also empties the budget.
    return spend(budget, 0);
}

bool rdcrash_async_elf_file_read(const rdcrash_async_elf_file* file, std::uint64_t offset, void* bytes,
                                 std::uint64_t size) {
    // The bounds come first, so a request outside the file costs nothing. The whole size is
    // charged once, before the loop, however many system calls it takes.
    if (!insideFile(file, offset, size) || (file->budget != nullptr && !spend(file->budget, size))) {
        return false;
    }
    std::uint64_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, so the loop continues from `done`: after 60 of
        // 100 bytes it asks for 40 at offset + 60. It takes its position as an argument and leaves
        // the descriptor's own untouched, so reads can come in any order.
        const long read = syscall(SYS_pread64, file->descriptor, static_cast<char*>(bytes) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 means the file ends sooner than its recorded size, for instance after
        // being truncated. That counts as failure, and `bytes` may then be partly filled.
        if (read <= 0) {
            return false;
        }
        done += static_cast<std::uint64_t>(read);
    }
    return true;
}

#pragma once

// The file that holds an ELF image's full symbol table (.symtab): the image's own file, when its build identifier is
// the image's and it keeps the table, else its detached debug file, found by that identifier where the distribution
// installs debug files. Read with plain system calls into the caller's buffers, so that the same reading serves the
// preparation of an image's symbols and a crash that meets an image loaded since. RUNS-DURING-CRASH: everything.

#include "RDCrashReporter/Source/Async/RDCrashAsyncElf.h"

#include <cstdint>

// Build identifiers are 20 bytes as linkers make them; a file with a longer one is not read.
constexpr std::uint64_t RDCRASH_ASYNC_ELF_FILE_BUILD_ID_MAXIMUM = 64;

// What reading may still spend, shared by the files a crash reads: bytes, and time until a deadline on the monotonic
// clock. An open or a read past either fails as a read past a file's end does, and so do all later ones.
struct rdcrash_async_elf_file_budget {
    std::uint64_t bytes;
    std::int64_t deadline_nanoseconds;
};

// A budget of `bytes` and of `nanoseconds` from now.
void rdcrash_async_elf_file_budget_init(rdcrash_async_elf_file_budget* budget, std::uint64_t bytes,
                                        std::int64_t nanoseconds);
// Whether work paid in time alone (reading the task's memory) may still start: false once the deadline has passed.
bool rdcrash_async_elf_file_budget_has_time(rdcrash_async_elf_file_budget* budget);

struct rdcrash_async_elf_file {
    int descriptor;
    // Charged for every read; none when reading is not bounded (while enabling).
    rdcrash_async_elf_file_budget* budget;
    std::uint64_t size;
    // Which file holds the table: the image's own, or the debug file named by the own file's build identifier.
    bool is_debug_file;
    std::uint8_t build_id[RDCRASH_ASYNC_ELF_FILE_BUILD_ID_MAXIMUM];
    std::uint64_t build_id_size;
    // The table's entries and their strings, as places in the file.
    std::uint64_t symbols_offset;
    std::uint64_t symbol_count;
    std::uint64_t symbol_entry_size;
    std::uint64_t names_offset;
    std::uint64_t names_size;
};

// RDCRASH_ERR_NOT_FOUND when neither file matches the image and keeps a table; nothing is left open then. With a
// budget (at crash time) a file on a file system whose reads could wait for good (see RDCrashAsyncStallingFiles.h) is
// not opened, and neither is any file once the budget is spent.
rdcrash_error_t rdcrash_async_elf_file_open_symbols(rdcrash_async_elf_file* file, const rdcrash_async_elf* image,
                                                    rdcrash_async_elf_file_budget* budget);
// Opens again the file a closed `file` was found in, as it was then (of the same size); false when it is not.
bool rdcrash_async_elf_file_reopen(rdcrash_async_elf_file* file, const rdcrash_async_elf* image);
void rdcrash_async_elf_file_close(rdcrash_async_elf_file* file);

// The file's bytes at [offset, + size); false when they are not all there or the budget cannot pay for them.
bool rdcrash_async_elf_file_read(const rdcrash_async_elf_file* file, std::uint64_t offset, void* bytes,
                                 std::uint64_t size);

#pragma once

// Names for frames of ELF images whose symbols were never prepared: the libraries a crash finds loaded since the
// image list was last brought in step with the loader. Such an image is named from the full symbol table of its file
// or detached debug file (as preparing would choose it); an address that table leaves unnamed, from the image's
// dynamic symbol table in the task. A report names each frame several times over (its measuring and writing passes)
// and one table may take hundreds of megabytes, so the addresses a report will name are announced first, and the
// first lookup in an image reads its table once for all of that image's announced addresses; the names found are
// kept until the next report. An address the file's table left unnamed is looked for in the dynamic table where the
// loader mapped it, read a piece at a time. All this reading is bounded for the whole report, from its first lookup:
// files in bytes and in time (every open and read), past which what is left unnamed is named from the dynamic tables
// alone; those in time a little longer, past which it stays unnamed. An address past the room for announced ones is
// named from its image's dynamic table alone. The storage is set aside with the image list and
// serves one report at a time, as the late images do. RUNS-DURING-CRASH: everything.

#include "RDCrashReporter/Source/Async/RDCrashAsyncElf.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncElfFile.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbolCallback.h"

#include <cstdint>

// Addresses announced in late images per report; past that, a new address is named from the dynamic table alone.
constexpr std::uint32_t RDCRASH_ASYNC_LATE_SYMBOLS_ADDRESSES = 4096;
// The latest of those kept named: twice the frames a report writes of one thread, so that every pass over one
// thread's frames finds the answer its first pass found.
constexpr std::uint32_t RDCRASH_ASYNC_LATE_SYMBOLS_SPILLED = 1024;
// The bound on reading files for one report: the bound on one image's prepared table, and half a second, which
// keeps a crash's reading under a second even when its last read is slow. A table of two million functions in the
// page cache is read in about a tenth of that.
constexpr std::uint64_t RDCRASH_ASYNC_LATE_SYMBOLS_READ_BYTES = 256ULL << 20;
constexpr std::int64_t RDCRASH_ASYNC_LATE_SYMBOLS_READ_NANOSECONDS = 500'000'000;
// Reading the dynamic tables goes on a quarter of a second past the files' bound, so that the frames a slow file
// left unnamed are still named from them, and the whole still ends within a second.
constexpr std::int64_t RDCRASH_ASYNC_LATE_SYMBOLS_DYNAMIC_NANOSECONDS = 750'000'000;
// Table entries read by one system call, from a file or from the task.
constexpr std::uint64_t RDCRASH_ASYNC_LATE_SYMBOLS_ENTRIES_PER_READ = 2048;

enum rdcrash_async_late_symbol_state : std::uint8_t {
    RDCRASH_ASYNC_LATE_SYMBOL_ANNOUNCED = 1,
    RDCRASH_ASYNC_LATE_SYMBOL_NAMED,
    RDCRASH_ASYNC_LATE_SYMBOL_UNNAMED,
};

// One address of one image and, once named, the function that holds it (its start in the task).
struct rdcrash_async_late_symbol {
    const rdcrash_async_elf* image;
    std::uint64_t address;
    rdcrash_async_late_symbol_state state;
    std::uint64_t start;
    char name[RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM + 1];
};

struct rdcrash_async_late_symbols {
    std::uint32_t count;
    // Open addressing by address: the index of a symbol plus one, 0 for a free slot.
    std::uint32_t slots[2 * RDCRASH_ASYNC_LATE_SYMBOLS_ADDRESSES];
    rdcrash_async_late_symbol symbols[RDCRASH_ASYNC_LATE_SYMBOLS_ADDRESSES];
    // The announced addresses of the image being named, in ascending order.
    rdcrash_async_late_symbol* named[RDCRASH_ASYNC_LATE_SYMBOLS_ADDRESSES];
    // Addresses past the room above, in a ring: the next slot to fill, and how many are filled.
    rdcrash_async_late_symbol spilled[RDCRASH_ASYNC_LATE_SYMBOLS_SPILLED];
    std::uint32_t spilled_next;
    std::uint32_t spilled_used;
    // Started by the report's first lookup.
    bool reading_started;
    rdcrash_async_elf_file_budget budget;
    // Time alone, for the dynamic tables.
    rdcrash_async_elf_file_budget dynamic_budget;
    std::uint8_t entries[RDCRASH_ASYNC_LATE_SYMBOLS_ENTRIES_PER_READ * 24];
};

// An image's way to its names. `late` is none for a prepared image, whose table is empty: it is named from its
// dynamic table at each lookup. Else where the file's table lies is looked for at the first reading, and each
// reading opens the file again, so that none stays open.
struct rdcrash_async_elf_file_symbols {
    rdcrash_async_late_symbols* late;
    bool looked_for;
    bool found;
    rdcrash_async_elf_file file;
};

// Forgets every name and restarts the bound on reading, for a new report.
void rdcrash_async_late_symbols_reset(rdcrash_async_late_symbols* late);

// Announces an address the report will name.
void rdcrash_async_elf_file_symbols_announce(rdcrash_async_elf_file_symbols* symbols, const rdcrash_async_elf* image,
                                             std::uint64_t address);

// The function that holds the address, as rdcrash_async_elf_symbols_find answers; the same answer each time within
// a report.
rdcrash_error_t rdcrash_async_elf_file_symbols_find(rdcrash_async_elf_file_symbols* symbols,
                                                    const rdcrash_async_elf* image, std::uint64_t address,
                                                    rdcrash_async_found_symbol_cb callback, void* context);

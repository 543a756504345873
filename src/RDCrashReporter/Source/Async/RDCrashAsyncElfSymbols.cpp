#include "RDCrashReporter/Source/Async/RDCrashAsyncElfSymbols.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

constexpr std::uint8_t STT_FUNC = 2;
constexpr std::uint8_t STT_GNU_IFUNC = 10;

// Functions nested in another are rare; a lookup steps back over at most this many starts to find an enclosing one.
constexpr std::uint64_t kEnclosingSteps = 4;

bool holds(const rdcrash_async_elf_symbol& symbol, std::uint64_t address) {
    return symbol.size == 0 ? address == symbol.start : address - symbol.start < symbol.size;
}

bool entryHolds(const rdcrash_async_elf_symbol_entry& entry, std::uint64_t address) {
    return holds(rdcrash_async_elf_symbol{entry.value, entry.size, entry.name}, address);
}

} // namespace

rdcrash_error_t rdcrash_async_elf_symbols_find(const rdcrash_async_elf_symbols* symbols, std::uint64_t address,
                                               rdcrash_async_found_symbol_cb callback, void* context) {
    if (symbols->count == 0 || address < symbols->bias) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    const std::uint64_t unslid = address - symbols->bias;
    // The first symbol that starts beyond the address.
    std::uint64_t low = 0;
    std::uint64_t high = symbols->count;
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (symbols->symbols[middle].start <= unslid) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    for (std::uint64_t step = 0; step < kEnclosingSteps && low > step; step++) {
        const rdcrash_async_elf_symbol& symbol = symbols->symbols[low - 1 - step];
        if (holds(symbol, unslid) && symbol.name < symbols->names_size) {
            callback(symbol.start + symbols->bias, symbols->names + symbol.name, context);
            return RDCRASH_ERR_NONE;
        }
    }
    return RDCRASH_ERR_NOT_FOUND;
}

void rdcrash_async_elf_decode_symbol(const rdcrash_async_elf* image, const std::uint8_t* entry,
                                     rdcrash_async_elf_symbol_entry* result) {
    const rdcrash_async_byteorder* order = image->byteorder;
    std::uint16_t section = 0;
    rdcrash_async_memcpy(&result->name, entry, 4);
    if (image->is64) {
        result->info = entry[4];
        rdcrash_async_memcpy(&section, entry + 6, 2);
        rdcrash_async_memcpy(&result->value, entry + 8, 8);
        rdcrash_async_memcpy(&result->size, entry + 16, 8);
        result->value = order->swap64(result->value);
        result->size = order->swap64(result->size);
    } else {
        std::uint32_t value = 0;
        std::uint32_t size = 0;
        rdcrash_async_memcpy(&value, entry + 4, 4);
        rdcrash_async_memcpy(&size, entry + 8, 4);
        result->info = entry[12];
        rdcrash_async_memcpy(&section, entry + 14, 2);
        result->value = order->swap32(value);
        result->size = order->swap32(size);
    }
    result->name = order->swap32(result->name);
    result->section = order->swap16(section);
}

bool rdcrash_async_elf_symbol_is_function(const rdcrash_async_elf_symbol_entry* entry) {
    const std::uint8_t type = entry->info & 0xF;
    return entry->section != 0 && (type == STT_FUNC || type == STT_GNU_IFUNC);
}

rdcrash_error_t rdcrash_async_elf_for_each_dynamic_function(const rdcrash_async_elf* image,
                                                            rdcrash_async_elf_function_visitor visit,
                                                            void (*finish)(void* context), void* context) {
    if (image->symbol_count == 0) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    const std::uint64_t tableSize = image->symbol_count * image->symbol_entry_size;
    rdcrash_async_mobject symbols{};
    rdcrash_async_mobject strings{};
    if (rdcrash_async_mobject_init(&symbols, image->task, image->symtab_address, tableSize, true) != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    if (rdcrash_async_mobject_init(&strings, image->task, image->strtab_address, image->strtab_size, false)
        != RDCRASH_ERR_NONE) {
        rdcrash_async_mobject_free(&symbols);
        return RDCRASH_ERR_NOT_FOUND;
    }
    const auto* entries = static_cast<const std::uint8_t*>(
        rdcrash_async_mobject_remap_address(&symbols, image->symtab_address, 0, tableSize));
    const auto* names = static_cast<const char*>(
        rdcrash_async_mobject_remap_address(&strings, image->strtab_address, 0, strings.length));
    for (std::uint64_t index = 0; entries != nullptr && names != nullptr && index < image->symbol_count; index++) {
        rdcrash_async_elf_symbol_entry entry{};
        rdcrash_async_elf_decode_symbol(image, entries + index * image->symbol_entry_size, &entry);
        // A name must end inside the string table.
        if (rdcrash_async_elf_symbol_is_function(&entry) && entry.name < strings.length
            && rdcrash_async_strnlen(names + entry.name, strings.length - entry.name) < strings.length - entry.name) {
            visit(&entry, names + entry.name, context);
        }
    }
    if (finish != nullptr) {
        finish(context);
    }
    rdcrash_async_mobject_free(&strings);
    rdcrash_async_mobject_free(&symbols);
    return RDCRASH_ERR_NONE;
}

namespace {

// Entries of a file's full table are read this many at a time, into a buffer on the stack.
constexpr std::uint64_t kEntriesPerRead = 128;
constexpr std::uint64_t kLargestEntry = 24;

// The innermost function seen so far that holds the address, its name copied as a report holds it.
struct HolderLookup {
    std::uint64_t unslid;
    bool found;
    std::uint64_t start;
    char name[RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM + 1];
};

void keepHolder(const rdcrash_async_elf_symbol_entry* entry, const char* name, void* context) {
    auto* lookup = static_cast<HolderLookup*>(context);
    if (!entryHolds(*entry, lookup->unslid)) {
        return;
    }
    if (!lookup->found || entry->value > lookup->start
        || (entry->value == lookup->start && rdcrash_async_strcmp(name, lookup->name) > 0)) {
        lookup->found = true;
        lookup->start = entry->value;
        const std::size_t length = rdcrash_async_strnlen(name, RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM);
        rdcrash_async_memcpy(lookup->name, name, length);
        lookup->name[length] = 0;
    }
}

rdcrash_error_t answerHolder(const HolderLookup& lookup, std::uint64_t bias, rdcrash_async_found_symbol_cb callback,
                             void* context) {
    if (!lookup.found) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    callback(lookup.start + bias, lookup.name, context);
    return RDCRASH_ERR_NONE;
}

// The entry's name as the prepared tables keep it: without a version suffix, cut to what a report holds. False
// when it is empty or does not end inside the strings.
bool readFileName(const rdcrash_async_elf_file* file, std::uint64_t offset, char* name) {
    if (offset >= file->names_size) {
        return false;
    }
    const std::uint64_t left = file->names_size - offset;
    const std::uint64_t size = left < RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM ? left : RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM;
    if (!rdcrash_async_elf_file_read(file, file->names_offset + offset, name, size)) {
        return false;
    }
    const std::uint64_t length = rdcrash_async_strnlen(name, size);
    if (length == left) {
        return false;
    }
    std::uint64_t kept = 0;
    while (kept < length && name[kept] != '@') {
        kept++;
    }
    name[kept] = 0;
    return kept != 0;
}

// Walks the file's table a piece at a time; only the names of functions that hold the address are read.
void findInFile(const rdcrash_async_elf_file* file, const rdcrash_async_elf* image, HolderLookup* lookup) {
    std::uint8_t entries[kEntriesPerRead * kLargestEntry];
    char name[RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM + 1];
    for (std::uint64_t first = 0; first < file->symbol_count; first += kEntriesPerRead) {
        const std::uint64_t count =
            file->symbol_count - first < kEntriesPerRead ? file->symbol_count - first : kEntriesPerRead;
        if (!rdcrash_async_elf_file_read(file, file->symbols_offset + first * file->symbol_entry_size, entries,
                                         count * file->symbol_entry_size)) {
            return;
        }
        for (std::uint64_t index = 0; index < count; index++) {
            rdcrash_async_elf_symbol_entry entry{};
            rdcrash_async_elf_decode_symbol(image, entries + index * file->symbol_entry_size, &entry);
            if (rdcrash_async_elf_symbol_is_function(&entry) && entryHolds(entry, lookup->unslid)
                && readFileName(file, entry.name, name)) {
                keepHolder(&entry, name, lookup);
            }
        }
    }
}

} // namespace

rdcrash_error_t rdcrash_async_elf_file_symbols_find(rdcrash_async_elf_file_symbols* symbols,
                                                    const rdcrash_async_elf* image, std::uint64_t address,
                                                    rdcrash_async_found_symbol_cb callback, void* context) {
    if (address < image->bias) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // Where the table lies is looked for once; each lookup opens the file again, so that none stays open.
    bool opened = false;
    if (!symbols->looked_for) {
        symbols->looked_for = true;
        symbols->found = opened = rdcrash_async_elf_file_open_symbols(&symbols->file, image) == RDCRASH_ERR_NONE;
    } else {
        opened = symbols->found && rdcrash_async_elf_file_reopen(&symbols->file, image);
    }
    HolderLookup lookup{address - image->bias, false, 0, {}};
    if (opened) {
        findInFile(&symbols->file, image, &lookup);
        rdcrash_async_elf_file_close(&symbols->file);
    } else {
        rdcrash_async_elf_for_each_dynamic_function(image, keepHolder, nullptr, &lookup);
    }
    return answerHolder(lookup, image->bias, callback, context);
}

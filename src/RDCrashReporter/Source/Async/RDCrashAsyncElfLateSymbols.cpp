#include "RDCrashReporter/Source/Async/RDCrashAsyncElfLateSymbols.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncElfSymbols.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncTaskMemory.h"

#include <algorithm>

// RUNS-DURING-CRASH: everything in this file.

namespace {

constexpr std::uint32_t kSlots = 2 * RDCRASH_ASYNC_LATE_SYMBOLS_ADDRESSES;

std::uint32_t slotOf(std::uint64_t address) {
    // Multiplicative hashing spreads neighbouring return addresses over the slots.
    return static_cast<std::uint32_t>((address * 0x9E3779B97F4A7C15ULL) >> 32) % kSlots;
}

// The image's entry for the address, added as announced when it is new; none when there is no room left. There are
// more slots than entries, so a free slot ends every probe.
rdcrash_async_late_symbol* symbolFor(rdcrash_async_late_symbols* late, const rdcrash_async_elf* image,
                                     std::uint64_t address) {
    for (std::uint32_t slot = slotOf(address);; slot = (slot + 1) % kSlots) {
        const std::uint32_t index = late->slots[slot];
        if (index == 0) {
            if (late->count == RDCRASH_ASYNC_LATE_SYMBOLS_ADDRESSES) {
                return nullptr;
            }
            rdcrash_async_late_symbol* symbol = &late->symbols[late->count];
            symbol->image = image;
            symbol->address = address;
            symbol->state = RDCRASH_ASYNC_LATE_SYMBOL_ANNOUNCED;
            late->slots[slot] = ++late->count;
            return symbol;
        }
        rdcrash_async_late_symbol* symbol = &late->symbols[index - 1];
        if (symbol->image == image && symbol->address == address) {
            return symbol;
        }
    }
}

// A name as the prepared tables keep it: without a version suffix ("name@@VERSION"). False when nothing is left.
bool cutVersion(char* name) {
    std::uint64_t kept = 0;
    while (name[kept] != 0 && name[kept] != '@') {
        kept++;
    }
    name[kept] = 0;
    return kept != 0;
}

// The entry's name in the file, cut to what a report holds; false when it does not end inside the strings.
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
    name[length] = 0;
    return cutVersion(name);
}

// The announced addresses of one image being named, in ascending order.
struct Named {
    rdcrash_async_late_symbol* const* symbols;
    std::uint32_t count;
    std::uint64_t bias;
};

// Offers a function to every address it holds: an address takes it when no function named it yet, when it starts
// after the one that did (it is nested in it), or when it starts with it under a name that sorts after its name
// byte by byte (of aliases, the one a debugger shows). `readName` gives the function's name, false when it has no
// usable one; it is asked only when an address would take it.
template <typename ReadName>
void offer(const Named& named, const rdcrash_async_elf_symbol_entry& entry, ReadName readName) {
    // The first address at or after the function's start.
    std::uint32_t low = 0;
    std::uint32_t high = named.count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (named.symbols[middle]->address - named.bias < entry.value) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    const std::uint64_t start = entry.value + named.bias;
    char name[RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM + 1];
    bool nameRead = false;
    for (std::uint32_t index = low; index < named.count
         && rdcrash_async_elf_function_holds(entry.value, entry.size, named.symbols[index]->address - named.bias);
         index++) {
        rdcrash_async_late_symbol* symbol = named.symbols[index];
        const bool earlier = symbol->state == RDCRASH_ASYNC_LATE_SYMBOL_NAMED;
        if (earlier && start < symbol->start) {
            continue;
        }
        if (!nameRead) {
            nameRead = true;
            if (!readName(name)) {
                return;
            }
        }
        if (earlier && start == symbol->start && rdcrash_async_strcmp(name, symbol->name) <= 0) {
            continue;
        }
        symbol->state = RDCRASH_ASYNC_LATE_SYMBOL_NAMED;
        symbol->start = start;
        rdcrash_async_memcpy(symbol->name, name, sizeof name);
    }
}

void startBudget(rdcrash_async_late_symbols* late) {
    if (!late->reading_started) {
        late->reading_started = true;
        rdcrash_async_elf_file_budget_init(&late->budget, RDCRASH_ASYNC_LATE_SYMBOLS_READ_BYTES,
                                           RDCRASH_ASYNC_LATE_SYMBOLS_READ_NANOSECONDS);
        rdcrash_async_elf_file_budget_init(&late->dynamic_budget, 0, RDCRASH_ASYNC_LATE_SYMBOLS_DYNAMIC_NANOSECONDS);
    }
}

// The dynamic table entry's name, read from the task and cut to what a report holds; false when it does not end
// inside the strings or cannot be read.
bool readDynamicName(const rdcrash_async_elf* image, std::uint64_t offset, char* name) {
    std::uint64_t address = 0;
    if (offset >= image->strtab_size || __builtin_add_overflow(image->strtab_address, offset, &address)) {
        return false;
    }
    const std::uint64_t left = image->strtab_size - offset;
    const std::uint64_t size = left < RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM ? left : RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM;
    const std::uint64_t copied = rdcrash_async_task_copy_prefix(image->task, address, name, size, nullptr);
    const std::uint64_t length = rdcrash_async_strnlen(name, copied);
    if (length == left || (length == copied && copied < size)) {
        return false;
    }
    name[length] = 0;
    return cutVersion(name);
}

// Reads the image's dynamic table where the loader mapped it, a piece at a time into the entries' buffer, and offers
// each function to the addresses; a name is read only when an address would take it. Stops at its deadline.
void nameFromDynamicTable(rdcrash_async_late_symbols* late, const rdcrash_async_elf* image, const Named& named) {
    const std::uint64_t entrySize = image->symbol_entry_size;
    const std::uint64_t perRead = sizeof late->entries / entrySize;
    for (std::uint64_t first = 0; first < image->symbol_count; first += perRead) {
        const std::uint64_t left = image->symbol_count - first;
        const std::uint64_t count = left < perRead ? left : perRead;
        const auto offset = static_cast<std::int64_t>(first * entrySize);
        if (!rdcrash_async_elf_file_budget_has_time(&late->dynamic_budget)
            || rdcrash_async_task_memcpy(image->task, image->symtab_address, offset, late->entries, count * entrySize)
                   != RDCRASH_ERR_NONE) {
            return;
        }
        for (std::uint64_t index = 0; index < count; index++) {
            rdcrash_async_elf_symbol_entry entry{};
            rdcrash_async_elf_decode_symbol(image, late->entries + index * entrySize, &entry);
            if (rdcrash_async_elf_symbol_is_function(&entry)) {
                offer(named, entry, [&](char* name) { return readDynamicName(image, entry.name, name); });
            }
        }
    }
}

void offerDynamicFunction(const rdcrash_async_elf_symbol_entry* entry, const char* text, void* context) {
    offer(*static_cast<const Named*>(context), *entry, [text](char* name) {
        const std::uint64_t length = rdcrash_async_strnlen(text, RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM);
        rdcrash_async_memcpy(name, text, length);
        name[length] = 0;
        return cutVersion(name);
    });
}

// Reads the table of the image's file once, a piece at a time, and offers each function to the addresses.
void nameFromFile(rdcrash_async_late_symbols* late, rdcrash_async_elf_file_symbols* symbols,
                  const rdcrash_async_elf* image, const Named& named) {
    bool opened = false;
    if (!symbols->looked_for) {
        symbols->looked_for = true;
        symbols->found = opened =
            rdcrash_async_elf_file_open_symbols(&symbols->file, image, &late->budget) == RDCRASH_ERR_NONE;
    } else {
        opened = symbols->found && rdcrash_async_elf_file_reopen(&symbols->file, image);
    }
    if (!opened) {
        return;
    }
    const rdcrash_async_elf_file* file = &symbols->file;
    for (std::uint64_t first = 0; first < file->symbol_count; first += RDCRASH_ASYNC_LATE_SYMBOLS_ENTRIES_PER_READ) {
        const std::uint64_t left = file->symbol_count - first;
        const std::uint64_t count =
            left < RDCRASH_ASYNC_LATE_SYMBOLS_ENTRIES_PER_READ ? left : RDCRASH_ASYNC_LATE_SYMBOLS_ENTRIES_PER_READ;
        // Past the budget, what was found so far stands: each such function does hold its addresses.
        if (!rdcrash_async_elf_file_read(file, file->symbols_offset + first * file->symbol_entry_size, late->entries,
                                         count * file->symbol_entry_size)) {
            break;
        }
        for (std::uint64_t index = 0; index < count; index++) {
            rdcrash_async_elf_symbol_entry entry{};
            rdcrash_async_elf_decode_symbol(image, late->entries + index * file->symbol_entry_size, &entry);
            if (rdcrash_async_elf_symbol_is_function(&entry)) {
                offer(named, entry, [&](char* name) { return readFileName(file, entry.name, name); });
            }
        }
    }
    rdcrash_async_elf_file_close(&symbols->file);
}

// Names every announced address of the image: from its file's table, then those it left unnamed (none has a usable
// table, or reading stopped at the bound) from the dynamic table.
void nameAnnounced(rdcrash_async_late_symbols* late, rdcrash_async_elf_file_symbols* symbols,
                   const rdcrash_async_elf* image) {
    std::uint32_t count = 0;
    for (std::uint32_t index = 0; index < late->count; index++) {
        rdcrash_async_late_symbol* symbol = &late->symbols[index];
        if (symbol->image == image && symbol->state == RDCRASH_ASYNC_LATE_SYMBOL_ANNOUNCED) {
            late->named[count++] = symbol;
        }
    }
    std::sort(late->named, late->named + count,
              [](const rdcrash_async_late_symbol* left, const rdcrash_async_late_symbol* right) {
                  return left->address < right->address;
              });
    startBudget(late);
    nameFromFile(late, symbols, image, Named{late->named, count, image->bias});
    std::uint32_t unnamed = 0;
    for (std::uint32_t index = 0; index < count; index++) {
        if (late->named[index]->state != RDCRASH_ASYNC_LATE_SYMBOL_NAMED) {
            late->named[unnamed++] = late->named[index];
        }
    }
    if (unnamed != 0) {
        nameFromDynamicTable(late, image, Named{late->named, unnamed, image->bias});
    }
    for (std::uint32_t index = 0; index < unnamed; index++) {
        if (late->named[index]->state != RDCRASH_ASYNC_LATE_SYMBOL_NAMED) {
            late->named[index]->state = RDCRASH_ASYNC_LATE_SYMBOL_UNNAMED;
        }
    }
}

// An address past the room for announced ones: named from the dynamic table when first asked for, then kept among
// the latest such.
rdcrash_async_late_symbol* spilledFor(rdcrash_async_late_symbols* late, const rdcrash_async_elf* image,
                                      std::uint64_t address) {
    for (std::uint32_t index = 0; index < late->spilled_used; index++) {
        rdcrash_async_late_symbol* symbol = &late->spilled[index];
        if (symbol->image == image && symbol->address == address) {
            return symbol;
        }
    }
    rdcrash_async_late_symbol* symbol = &late->spilled[late->spilled_next];
    late->spilled_next = (late->spilled_next + 1) % RDCRASH_ASYNC_LATE_SYMBOLS_SPILLED;
    late->spilled_used += late->spilled_used < RDCRASH_ASYNC_LATE_SYMBOLS_SPILLED ? 1 : 0;
    symbol->image = image;
    symbol->address = address;
    symbol->state = RDCRASH_ASYNC_LATE_SYMBOL_ANNOUNCED;
    startBudget(late);
    rdcrash_async_late_symbol* const one[] = {symbol};
    nameFromDynamicTable(late, image, Named{one, 1, image->bias});
    if (symbol->state != RDCRASH_ASYNC_LATE_SYMBOL_NAMED) {
        symbol->state = RDCRASH_ASYNC_LATE_SYMBOL_UNNAMED;
    }
    return symbol;
}

} // namespace

void rdcrash_async_late_symbols_reset(rdcrash_async_late_symbols* late) {
    if (late->count != 0) {
        rdcrash_async_memset(late->slots, 0, sizeof late->slots);
    }
    late->count = 0;
    late->spilled_next = 0;
    late->spilled_used = 0;
    late->reading_started = false;
}

void rdcrash_async_elf_file_symbols_announce(rdcrash_async_elf_file_symbols* symbols, const rdcrash_async_elf* image,
                                             std::uint64_t address) {
    if (symbols->late != nullptr && address >= image->bias) {
        symbolFor(symbols->late, image, address);
    }
}

rdcrash_error_t rdcrash_async_elf_file_symbols_find(rdcrash_async_elf_file_symbols* symbols,
                                                    const rdcrash_async_elf* image, std::uint64_t address,
                                                    rdcrash_async_found_symbol_cb callback, void* context) {
    if (address < image->bias) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    rdcrash_async_late_symbol single{image, address, RDCRASH_ASYNC_LATE_SYMBOL_ANNOUNCED, 0, {}};
    rdcrash_async_late_symbol* symbol = &single;
    if (symbols->late == nullptr) {
        Named named{&symbol, 1, image->bias};
        rdcrash_async_elf_for_each_dynamic_function(image, offerDynamicFunction, nullptr, &named);
    } else {
        symbol = symbolFor(symbols->late, image, address);
        if (symbol == nullptr) {
            symbol = spilledFor(symbols->late, image, address);
        } else if (symbol->state == RDCRASH_ASYNC_LATE_SYMBOL_ANNOUNCED) {
            nameAnnounced(symbols->late, symbols, image);
        }
    }
    if (symbol->state != RDCRASH_ASYNC_LATE_SYMBOL_NAMED) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    callback(symbol->start, symbol->name, context);
    return RDCRASH_ERR_NONE;
}

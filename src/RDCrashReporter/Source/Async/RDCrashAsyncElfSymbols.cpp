/*
 * Finds the function that holds an address in a prepared, sorted symbol table, and walks an
 * image's dynamic symbol table in the task to deliver the functions such a table can be built
 * from. A lookup removes the load bias, searches by start and reports through a callback. The walk
 * maps the symbol and string tables, decodes each entry into host byte order, drops what is not a
 * defined function with a terminated name, and calls the visitor. Names given to the visitor point
 * into the mapped strings, so they last only until `finish` returns.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncElfSymbols.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

constexpr std::uint8_t STT_FUNC = 2;
constexpr std::uint8_t STT_GNU_IFUNC = 10;

// Functions nested in another are rare; a lookup steps back over at most this many starts to find an enclosing one.
constexpr std::uint64_t kEnclosingSteps = 4;

bool holds(const rdcrash_async_elf_symbol& symbol, std::uint64_t address) {
    return rdcrash_async_elf_function_holds(symbol.start, symbol.size, address);
}

} // namespace

rdcrash_error_t rdcrash_async_elf_symbols_find(const rdcrash_async_elf_symbols* symbols, std::uint64_t address,
                                               rdcrash_async_found_symbol_cb callback, void* context) {
    // Below the bias the subtraction that follows would wrap to a huge image address.
    if (symbols->count == 0 || address < symbols->bias) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    const std::uint64_t unslid = address - symbols->bias;
    // The first symbol that starts beyond the address.
    std::uint64_t low = 0;
    std::uint64_t high = symbols->count;
    // Starts before `low` are at or below the address, and starts from `high` on are beyond it.
    // With starts 0x10, 0x20, 0x30 and address 0x25, `low` becomes 2, then `high` becomes 2, so
    // entry 1 is the nearest candidate.
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (symbols->symbols[middle].start <= unslid) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // The nearest start is tried first, so an inner function wins over the one around it. With an
    // outer function at 0x100 of size 0x100 and an inner one at 0x140 of size 0x10, address 0x180
    // misses the inner one and is found one step back. `low > step` keeps the index from going
    // below zero.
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
    // Fields are copied out byte by byte because an entry need not be aligned for its integers.
    // The 64-bit layout has info and section ahead of value and size; the 32-bit layout has them
    // behind.
    rdcrash_async_memcpy(&result->name, entry, 4);
    if (image->is64) {
        result->info = entry[4];
        rdcrash_async_memcpy(&section, entry + 6, 2);
        rdcrash_async_memcpy(&result->value, entry + 8, 8);
        rdcrash_async_memcpy(&result->size, entry + 16, 8);
        result->value = order->swap64(result->value);
        result->size = order->swap64(result->size);
    } else {
        // The 32-bit fields need locals of their own width: they are swapped as four bytes and
        // only then widened.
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

bool rdcrash_async_elf_function_holds(std::uint64_t start, std::uint64_t size, std::uint64_t address) {
    // Unsigned subtraction tests both ends without computing an end that could overflow. For start
    // 0x100 and size 0x20, 0x11F gives 0x1F and is held, 0x120 gives 0x20 and is not, and 0xFF
    // wraps to a huge value and is not.
    return size == 0 ? address == start : address - start < size;
}

bool rdcrash_async_elf_symbol_is_function(const rdcrash_async_elf_symbol_entry* entry) {
    // The low four bits are the type and the high four the binding, so 0x12 is a global function.
    // Section 0 marks a symbol that the image only imports.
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
    // The null tests sit in the loop condition so that a failed remap visits nothing but still
    // reaches `finish` and both frees.
    for (std::uint64_t index = 0; entries != nullptr && names != nullptr && index < image->symbol_count; index++) {
        rdcrash_async_elf_symbol_entry entry{};
        rdcrash_async_elf_decode_symbol(image, entries + index * image->symbol_entry_size, &entry);
        // A name must end inside the string table.
        if (rdcrash_async_elf_symbol_is_function(&entry) && entry.name < strings.length
            && rdcrash_async_strnlen(names + entry.name, strings.length - entry.name) < strings.length - entry.name) {
            visit(&entry, names + entry.name, context);
        }
    }
    // Must precede the frees: a visitor may have kept pointers to the names instead of copying
    // them.
    if (finish != nullptr) {
        finish(context);
    }
    rdcrash_async_mobject_free(&strings);
    rdcrash_async_mobject_free(&symbols);
    return RDCRASH_ERR_NONE;
}

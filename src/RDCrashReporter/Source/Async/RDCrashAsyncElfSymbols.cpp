#include "RDCrashReporter/Source/Async/RDCrashAsyncElfSymbols.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

// Functions nested in another are rare; a lookup steps back over at most this many starts to find an enclosing one.
constexpr std::uint64_t kEnclosingSteps = 4;

bool holds(const rdcrash_async_elf_symbol& symbol, std::uint64_t address) {
    return symbol.size == 0 ? address == symbol.start : address - symbol.start < symbol.size;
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

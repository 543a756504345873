/*
 * Names the symbol an address lies in, from the image's symbol table, its object-runtime metadata
 * or both, as the strategy bits allow. Both searches report into one `Lookup` on the stack, where
 * the candidate with the higher start address stays. The caller's callback then gets that single
 * result.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"

#include "RDCrashReporter/Source/Async/RDCrashAsyncString.h"

// RUNS-DURING-CRASH: everything in this file.

namespace {

// `start` means something only once `found` is set; until then the first candidate is taken
// whatever its address.
struct Lookup {
    char name[RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM + 1];
    bool found;
    std::uint64_t start;
};

// Appends to the name as much of `text` as fits.
void append(char* name, std::size_t* length, const char* text) {
    // The buffer has one byte more than the maximum, so the NUL fits even after a name is cut.
    while (*text != 0 && *length < RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM) {
        name[(*length)++] = *text++;
    }
    name[*length] = 0;
}

void keepTableSymbol(std::uint64_t address, const char* name, void* context) {
    auto* lookup = static_cast<Lookup*>(context);
    // A candidate starting lower is farther from the address looked up, so the one already kept
    // stays.
    if (lookup->found && address < lookup->start) {
        return;
    }
    lookup->found = true;
    lookup->start = address;
    std::size_t length = 0;
    append(lookup->name, &length, name);
}

void keepMethod(bool isClassMethod, rdcrash_async_macho_string* className, rdcrash_async_macho_string* methodName,
                std::uint64_t imp, void* context) {
    auto* lookup = static_cast<Lookup*>(context);
    // An equal start replaces the kept name. With a table symbol at 0x1000, a method at 0x1000
    // takes over, while one at 0xF00 is ignored.
    if (lookup->found && imp < lookup->start) {
        return;
    }
    const char* classText = nullptr;
    const char* methodText = nullptr;
    // Both texts are fetched before the lookup is touched, so a failed read leaves an earlier
    // table symbol whole.
    if (rdcrash_async_macho_string_get_pointer(className, &classText) != RDCRASH_ERR_NONE
        || rdcrash_async_macho_string_get_pointer(methodName, &methodText) != RDCRASH_ERR_NONE) {
        return;
    }
    lookup->found = true;
    lookup->start = imp;
    std::size_t length = 0;
    append(lookup->name, &length, isClassMethod ? "+[" : "-[");
    append(lookup->name, &length, classText);
    append(lookup->name, &length, " ");
    append(lookup->name, &length, methodText);
    append(lookup->name, &length, "]");
}

} // namespace

rdcrash_error_t rdcrash_async_symbol_cache_init(rdcrash_async_objc_cache* cache) {
    return rdcrash_async_objc_cache_init(cache);
}

void rdcrash_async_symbol_cache_free(rdcrash_async_objc_cache* cache) {
    rdcrash_async_objc_cache_free(cache);
}

void rdcrash_async_announce_symbol(const rdcrash_async_image* image, std::uint32_t strategy, std::uint64_t address) {
    // The same case in which `rdcrash_async_find_symbol` turns to `file_symbols`: an ELF image
    // with no prepared symbols.
    if ((strategy & RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) != 0 && image->kind == RDCRASH_ASYNC_IMAGE_ELF
        && image->symbols.count == 0) {
        rdcrash_async_elf_file_symbols_announce(&image->file_symbols, &image->elf, address);
    }
}

rdcrash_error_t rdcrash_async_find_symbol(const rdcrash_async_image* image, std::uint32_t strategy,
                                          rdcrash_async_objc_cache* cache, std::uint64_t address,
                                          rdcrash_async_found_symbol_cb callback, void* context) {
    Lookup lookup;
    lookup.name[0] = 0;
    lookup.found = false;
    lookup.start = 0;
    const bool isMachO = image->kind == RDCRASH_ASYNC_IMAGE_MACHO;

    rdcrash_error_t tableResult = RDCRASH_ERR_NOT_FOUND;
    if ((strategy & RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) != 0) {
        if (isMachO) {
            tableResult = rdcrash_async_macho_find_symbol_by_pc(&image->macho, address, keepTableSymbol, &lookup);
        } else if (image->symbols.count != 0) {
            tableResult = rdcrash_async_elf_symbols_find(&image->symbols, address, keepTableSymbol, &lookup);
        } else {
            // An image found at crash time has no prepared table.
            tableResult = rdcrash_async_elf_file_symbols_find(&image->file_symbols, &image->elf, address,
                                                              keepTableSymbol, &lookup);
        }
    }
    // ELF images carry no object-runtime metadata.
    rdcrash_error_t metadataResult = RDCRASH_ERR_NOT_FOUND;
    // Runs after the table search, so that a method wins a tie; the cache is used only here.
    if ((strategy & RDCRASH_ASYNC_SYMBOL_STRATEGY_OBJC) != 0 && isMachO) {
        metadataResult = rdcrash_async_objc_find_method(&image->macho, cache, address, keepMethod, &lookup);
    }

    // One successful search is enough.
    if (tableResult != RDCRASH_ERR_NONE && metadataResult != RDCRASH_ERR_NONE) {
        return RDCRASH_ERR_NOT_FOUND;
    }
    // A search can succeed with nothing kept, for instance when a method's strings could not be
    // read and no table symbol was found.
    if (!lookup.found) {
        return RDCRASH_ERR_INTERNAL;
    }
    // The name lives in this call's stack frame, so the callback must copy what it wants to keep.
    callback(lookup.start, lookup.name, context);
    return RDCRASH_ERR_NONE;
}

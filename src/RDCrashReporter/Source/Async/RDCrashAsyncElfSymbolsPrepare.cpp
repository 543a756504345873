#include "RDCrashReporter/Source/Async/RDCrashAsyncElfFile.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncElfSymbols.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>

namespace {

// Bounds kept for one image: the largest libraries list a few hundred thousand functions.
constexpr std::uint64_t kMaximumSymbols = 1U << 20;
constexpr std::uint64_t kMaximumTableBytes = 256U << 20;

// A function whose name is still read from the table it came from.
struct Candidate {
    std::uint64_t start;
    std::uint64_t size;
    std::string_view name;
};

// Keeps a function under its name without a version suffix ("name@@VERSION"), cut to what a report holds.
void addFunction(const rdcrash_async_elf_symbol_entry* entry, const char* name, std::size_t length,
                 std::vector<Candidate>* candidates) {
    if (const void* at = std::memchr(name, '@', length)) {
        length = static_cast<std::size_t>(static_cast<const char*>(at) - name);
    }
    if (length != 0) {
        const std::size_t kept = std::min<std::size_t>(length, RDCRASH_ASYNC_SYMBOL_NAME_MAXIMUM);
        candidates->push_back(Candidate{entry->value, entry->size, std::string_view(name, kept)});
    }
}

// Sorts the functions by start and copies them with their names into the image's read-only table. Among aliases
// the name that sorts last byte by byte is kept, the one a debugger shows, with the longest size among them.
void buildTable(rdcrash_async_elf_symbols* symbols, std::vector<Candidate>* candidates) {
    std::sort(candidates->begin(), candidates->end(), [](const Candidate& left, const Candidate& right) {
        return left.start != right.start ? left.start < right.start : left.name > right.name;
    });
    std::vector<rdcrash_async_elf_symbol> kept;
    std::string names;
    for (const Candidate& candidate : *candidates) {
        if (!kept.empty() && kept.back().start == candidate.start) {
            kept.back().size = std::max(kept.back().size, candidate.size);
            continue;
        }
        kept.push_back(rdcrash_async_elf_symbol{candidate.start, candidate.size, names.size()});
        names += candidate.name;
        names += '\0';
    }
    const std::uint64_t tableBytes = kept.size() * sizeof(rdcrash_async_elf_symbol);
    const std::uint64_t size = tableBytes + names.size();
    if (kept.empty() || kept.size() > kMaximumSymbols || size > kMaximumTableBytes) {
        return;
    }
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    std::memcpy(mapping, kept.data(), tableBytes);
    std::memcpy(static_cast<char*>(mapping) + tableBytes, names.data(), names.size());
    // Read-only from here on: no stray write of the dying process can change what a crash report names.
    mprotect(mapping, size, PROT_READ);
    symbols->mapping = mapping;
    symbols->mapping_size = size;
    symbols->symbols = static_cast<const rdcrash_async_elf_symbol*>(mapping);
    symbols->count = kept.size();
    symbols->names = static_cast<const char*>(mapping) + tableBytes;
    symbols->names_size = names.size();
}

struct DynamicTable {
    rdcrash_async_elf_symbols* symbols;
    std::vector<Candidate> candidates;
};

void addDynamicFunction(const rdcrash_async_elf_symbol_entry* entry, const char* name, void* context) {
    addFunction(entry, name, std::strlen(name), &static_cast<DynamicTable*>(context)->candidates);
}

// The dynamic table's names are readable only until the walk ends.
void buildDynamicTable(void* context) {
    auto* table = static_cast<DynamicTable*>(context);
    buildTable(table->symbols, &table->candidates);
}

// The file's bytes at [offset, + size), or false when they are not all there.
bool readAll(const rdcrash_async_elf_file* file, std::uint64_t offset, std::uint64_t size,
             std::vector<std::uint8_t>* bytes) {
    if (size > kMaximumTableBytes) {
        return false;
    }
    bytes->resize(size);
    return rdcrash_async_elf_file_read(file, offset, bytes->data(), size);
}

// The full table of the image's file, else of its detached debug file; false when neither has functions.
bool buildFileTable(rdcrash_async_elf_symbols* symbols, const rdcrash_async_elf* image) {
    rdcrash_async_elf_file file;
    if (rdcrash_async_elf_file_open_symbols(&file, image, nullptr) != RDCRASH_ERR_NONE) {
        return false;
    }
    std::vector<std::uint8_t> entries;
    std::vector<std::uint8_t> names;
    const bool read = file.symbol_count <= kMaximumSymbols
                      && readAll(&file, file.symbols_offset, file.symbol_count * file.symbol_entry_size, &entries)
                      && readAll(&file, file.names_offset, file.names_size, &names);
    rdcrash_async_elf_file_close(&file);
    if (!read) {
        return false;
    }
    // The names stay readable in `names` until the table is built.
    std::vector<Candidate> candidates;
    for (std::uint64_t index = 0; index < file.symbol_count; index++) {
        rdcrash_async_elf_symbol_entry entry{};
        rdcrash_async_elf_decode_symbol(image, entries.data() + index * file.symbol_entry_size, &entry);
        if (rdcrash_async_elf_symbol_is_function(&entry) && entry.name < names.size()) {
            const auto* name = reinterpret_cast<const char*>(names.data()) + entry.name;
            const std::size_t length = strnlen(name, names.size() - entry.name);
            if (length < names.size() - entry.name) {
                addFunction(&entry, name, length, &candidates);
            }
        }
    }
    if (candidates.empty()) {
        return false;
    }
    buildTable(symbols, &candidates);
    return true;
}

} // namespace

void rdcrash_nasync_elf_symbols_init(rdcrash_async_elf_symbols* symbols, const rdcrash_async_elf* image) {
    *symbols = rdcrash_async_elf_symbols{};
    symbols->bias = image->bias;
    if (!buildFileTable(symbols, image)) {
        DynamicTable table{symbols, {}};
        rdcrash_async_elf_for_each_dynamic_function(image, addDynamicFunction, buildDynamicTable, &table);
    }
}

void rdcrash_nasync_elf_symbols_free(rdcrash_async_elf_symbols* symbols) {
    if (symbols->mapping != nullptr) {
        munmap(symbols->mapping, symbols->mapping_size);
    }
    *symbols = rdcrash_async_elf_symbols{};
}

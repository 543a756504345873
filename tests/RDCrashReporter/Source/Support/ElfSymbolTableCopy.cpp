/*
 * Reads a whole library into a byte vector, changes its section headers or symbol table there and
 * writes the result to a new file. Structures are reached through at(), which checks them against
 * the vector's size and returns pointers into it, so those pointers are void once the vector
 * grows. The sparse changes aim a section past the loaded bytes, and the file is extended to cover
 * it only after it has been written.
 */
#include "Support/ElfSymbolTableCopy.h"

#include "Support/CrashTestSupport.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

template <typename Value>
Value* at(std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
    if (offset + sizeof(Value) > bytes.size()) {
        throw std::runtime_error("ELF structure beyond the file's end");
    }
    return reinterpret_cast<Value*>(bytes.data() + offset);
}

// Appends `data` at the next 8-byte boundary and returns where it starts.
std::uint64_t append(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& data) {
    // Rounds up to a multiple of 8, the alignment symbol entries need: 13 bytes become 16, and 16
    // stay 16. The padding is zeros.
    bytes.resize((bytes.size() + 7) / 8 * 8);
    const std::uint64_t offset = bytes.size();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return offset;
}

// The library's own entries, then `added` global functions named rdcrash_synthetic_N in the section of its first
// function. Table and strings move to the file's end; the section headers stay where they are.
Elf64_Shdr* sectionHeader(std::vector<std::uint8_t>& bytes, std::uint64_t index) {
    return at<Elf64_Shdr>(bytes, at<Elf64_Ehdr>(bytes, 0)->e_shoff + index * sizeof(Elf64_Shdr));
}

// Extends copies of the symbol table and its strings, appends both to the file and points the two
// section headers at them. The old bytes stay in place, so no other section's offset changes.
void addFunctions(std::vector<std::uint8_t>& bytes, Elf64_Half symbolsIndex, std::size_t added) {
    const Elf64_Shdr* symbols = sectionHeader(bytes, symbolsIndex);
    const Elf64_Shdr* strings = sectionHeader(bytes, symbols->sh_link);
    std::vector<std::uint8_t> table(bytes.begin() + static_cast<std::ptrdiff_t>(symbols->sh_offset),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(symbols->sh_offset + symbols->sh_size));
    std::vector<std::uint8_t> names(bytes.begin() + static_cast<std::ptrdiff_t>(strings->sh_offset),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(strings->sh_offset + strings->sh_size));
    // Finds a section to put the new functions in and the highest end address of the functions
    // defined here. Imported functions have section SHN_UNDEF and no code in this file, so they
    // are passed over.
    Elf64_Half codeSection = SHN_UNDEF;
    Elf64_Addr codeEnd = 0;
    for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= table.size(); offset += sizeof(Elf64_Sym)) {
        const auto* symbol = reinterpret_cast<const Elf64_Sym*>(table.data() + offset);
        if (ELF64_ST_TYPE(symbol->st_info) == STT_FUNC && symbol->st_shndx != SHN_UNDEF) {
            codeSection = codeSection == SHN_UNDEF ? symbol->st_shndx : codeSection;
            codeEnd = std::max(codeEnd, symbol->st_value + symbol->st_size);
        }
    }
    if (codeSection == SHN_UNDEF) {
        throw std::runtime_error("the library has no function");
    }
    // Leaves a gap of almost 1 MiB and rounds down to a 64 KiB boundary: a code end of 0x12345
    // gives 0x112345, then 0x110000. No new function can overlap an existing one.
    const Elf64_Addr first = (codeEnd + 0x100000) & ~Elf64_Addr{0xFFFF};
    for (std::size_t index = 0; index < added; index++) {
        Elf64_Sym symbol{};
        // The name's offset is the size of the strings before the name is added.
        symbol.st_name = static_cast<Elf64_Word>(names.size());
        // ELF puts local symbols before the others and keeps their end in the header's sh_info.
        // Global entries added at the end leave that value correct.
        symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
        symbol.st_shndx = codeSection;
        symbol.st_value = first + index * 16;
        symbol.st_size = 16;
        const std::string name = "rdcrash_synthetic_" + std::to_string(index);
        names.insert(names.end(), name.begin(), name.end() + 1);
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&symbol);
        table.insert(table.end(), raw, raw + sizeof symbol);
    }
    // Saved now, because `symbols` can't be used after the first append.
    const Elf64_Word stringsIndex = symbols->sh_link;
    // Appending may move the headers' storage: they are found again after it.
    const std::uint64_t namesOffset = append(bytes, names);
    const std::uint64_t tableOffset = append(bytes, table);
    sectionHeader(bytes, stringsIndex)->sh_offset = namesOffset;
    sectionHeader(bytes, stringsIndex)->sh_size = names.size();
    sectionHeader(bytes, symbolsIndex)->sh_offset = tableOffset;
    sectionHeader(bytes, symbolsIndex)->sh_size = table.size();
}

// Where the file's hole will start: the first page after its bytes.
std::uint64_t holeStart(const std::vector<std::uint8_t>& bytes) {
    // A size of 5000 gives 8192; a size that is already a multiple of 4096 is returned unchanged.
    return (bytes.size() + 4095) / 4096 * 4096;
}

Elf64_Shdr* sectionNamed(std::vector<std::uint8_t>& bytes, const std::string& name) {
    const auto* header = at<Elf64_Ehdr>(bytes, 0);
    const Elf64_Shdr* names = sectionHeader(bytes, header->e_shstrndx);
    for (Elf64_Half index = 0; index < header->e_shnum; index++) {
        Elf64_Shdr* section = sectionHeader(bytes, index);
        // Comparing one byte more than the name includes its NUL, so ".comment" doesn't match a
        // longer name that starts the same. The strict bound leaves room for that byte.
        if (names->sh_offset + section->sh_name + name.size() < bytes.size()
            && std::memcmp(bytes.data() + names->sh_offset + section->sh_name, name.c_str(), name.size() + 1) == 0) {
            return section;
        }
    }
    throw std::runtime_error("no section " + name);
}

} // namespace

void copyWithChangedSymbolTable(const std::filesystem::path& from, const std::filesystem::path& to,
                                SymbolTableChange change, std::size_t added) {
    std::vector<std::uint8_t> bytes = readFileBytes(from);
    const auto* header = at<Elf64_Ehdr>(bytes, 0);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error(from.string() + " is not a 64-bit ELF file");
    }
    // Zero can stand for "not found", since section 0 is ELF's reserved null entry. The loop ends
    // at the first symbol table.
    Elf64_Half symbolsIndex = 0;
    for (Elf64_Half index = 0; index < header->e_shnum && symbolsIndex == 0; index++) {
        if (sectionHeader(bytes, index)->sh_type == SHT_SYMTAB) {
            symbolsIndex = index;
        }
    }
    if (symbolsIndex == 0) {
        throw std::runtime_error(from.string() + " has no .symtab");
    }
    Elf64_Shdr* symbols = sectionHeader(bytes, symbolsIndex);
    const Elf64_Shdr* strings = sectionHeader(bytes, symbols->sh_link);
    // With a shared table, damaging the symbol names would damage the section names too, and the
    // copy would differ in more than its symbol table.
    if (symbols->sh_link == header->e_shstrndx) {
        throw std::runtime_error("the symbol names share the section names' table");
    }
    // Adding functions grows the vector, which may leave `header`, `symbols` and `strings`
    // dangling. Nothing after the switch may use them.
    switch (change) {
    case SymbolTableChange::AddFunctions:
        addFunctions(bytes, symbolsIndex, added);
        break;
    case SymbolTableChange::NamesBeyondStrings:
        for (std::uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols->sh_size; offset += sizeof(Elf64_Sym)) {
            // Entries are 24 bytes, so with 100 bytes of strings the names start at 101, 125, 149
            // and so on, each past the end.
            at<Elf64_Sym>(bytes, symbols->sh_offset + offset)->st_name =
                static_cast<Elf64_Word>(strings->sh_size + 1 + offset);
        }
        break;
    case SymbolTableChange::LinkedToItself:
        symbols->sh_link = symbolsIndex;
        break;
    case SymbolTableChange::StringsWithoutEnd:
        // Keeps the table's size and changes only its NULs, so a name read from it runs on to the
        // section's end unless the reader stops there itself.
        std::replace(bytes.begin() + static_cast<std::ptrdiff_t>(strings->sh_offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(strings->sh_offset + strings->sh_size), '\0', 'x');
        break;
    case SymbolTableChange::TableInSparseHole:
        symbols->sh_offset = holeStart(bytes);
        // Rounded down to whole entries: with the hole at 4096, 2147479552 bytes are left, which
        // hold 89478314 entries with 16 bytes over.
        symbols->sh_size = (sparseCopySize - symbols->sh_offset) / sizeof(Elf64_Sym) * sizeof(Elf64_Sym);
        break;
    case SymbolTableChange::NotesInSparseHole: {
        // .comment isn't loaded at run time, so changing its type and place doesn't alter the
        // library's image in memory.
        Elf64_Shdr* notes = sectionNamed(bytes, ".comment");
        notes->sh_type = SHT_NOTE;
        notes->sh_offset = holeStart(bytes);
        notes->sh_size = sparseCopySize - notes->sh_offset;
        break;
    }
    }
    std::filesystem::create_directories(to.parent_path());
    std::ofstream file(to, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, so that an error in writing the last buffered bytes shows in the
    // stream's state too.
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + to.string());
    }
    if (change == SymbolTableChange::TableInSparseHole || change == SymbolTableChange::NotesInSparseHole) {
        // Must come after the write, which truncates the file. The added range reads as zeros
        // without being written.
        std::filesystem::resize_file(to, sparseCopySize);
    }
}

#pragma once

// Copies of a built 64-bit library whose full symbol table (.symtab) is changed: grown by many functions, or damaged
// in ways a crash must survive. Its dynamic symbol table, which the loader uses, is left as it was.

#include <cstddef>
#include <cstdint>
#include <filesystem>

enum class SymbolTableChange {
    // `added` functions after the library's own, each 16 bytes at addresses beyond its code.
    AddFunctions,
    // Every entry's name lies beyond the end of the string table.
    NamesBeyondStrings,
    // The table's string table is the table itself.
    LinkedToItself,
    // The string table holds no NUL.
    StringsWithoutEnd,
    // The file grows, sparse, to sparseCopySize: the table lies in the hole, zeros from end to end.
    TableInSparseHole,
    // The same, with the table kept and a section of notes (the .comment section's place) across the hole.
    NotesInSparseHole,
};

constexpr std::uintmax_t sparseCopySize = std::uintmax_t{2} << 30;

// Throws when `from` is not a 64-bit ELF file with a .symtab.
void copyWithChangedSymbolTable(const std::filesystem::path& from, const std::filesystem::path& to,
                                SymbolTableChange change, std::size_t added = 0);

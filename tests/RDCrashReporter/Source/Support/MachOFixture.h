#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The committed Mach-O fixture of that name (see Fixtures/MachO/make-fixtures.sh).
std::filesystem::path machOFixturePath(const std::string& name);

// A Mach-O fixture laid out in memory as a loader would: each segment at its address relative to __TEXT, its file
// bytes copied and the rest zero. At its own addresses (no slide) the pointers inside it are valid as they stand.
class LoadedMachO {
public:
    enum class Placement { OwnAddress, Anywhere };

    LoadedMachO(const std::string& name, Placement placement);
    ~LoadedMachO();
    LoadedMachO(const LoadedMachO&) = delete;
    LoadedMachO& operator=(const LoadedMachO&) = delete;

    bool loaded() const { return m_base != nullptr; }
    std::uint64_t header() const { return reinterpret_cast<std::uintptr_t>(m_base); }
    std::uint64_t textAddress() const { return m_textAddress; }
    std::int64_t slide() const { return static_cast<std::int64_t>(header() - m_textAddress); }
    std::uint8_t* bytes() { return m_base; }
    std::size_t size() const { return m_size; }
    const std::vector<std::uint8_t>& file() const { return m_file; }
    // Writes the original layout again, undoing any damage.
    void restore();

private:
    std::vector<std::uint8_t> m_file;
    std::uint8_t* m_base = nullptr;
    std::size_t m_size = 0;
    std::uint64_t m_textAddress = 0;
};

// One line of `llvm-nm-14 -m -p` (symbols in table order) for a defined symbol.
struct NmSymbol {
    std::uint64_t value = 0;
    std::string section;
    bool external = false;
    std::string name;
};
std::vector<NmSymbol> nmSymbols(const std::filesystem::path& file);

// The value of the named symbol of a committed fixture, as llvm-nm lists it; a missing symbol fails the test.
std::uint64_t fixtureSymbolValue(const std::string& fixture, const std::string& name);

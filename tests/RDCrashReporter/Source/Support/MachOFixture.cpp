/*
 * Lays a Mach-O fixture out in memory: the segments are read from its load commands, one anonymous
 * mapping is made to span them, and each segment's bytes are copied to its place. Nothing is
 * rebased or bound. The file's bytes are kept, so restore() can rebuild the image after a test has
 * changed it. Symbol values come separately, from llvm-nm's listing of the same file.
 */
#include "Support/MachOFixture.h"

#include "Support/CrashTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/mman.h>

namespace {

struct Segment {
    std::string name;
    std::uint64_t vmaddr = 0;
    std::uint64_t vmsize = 0;
    std::uint64_t fileoff = 0;
    std::uint64_t filesize = 0;
};

// Copies the value out, so the offset needn't be aligned. There is no bounds check: the caller
// must keep the whole value inside `bytes`.
template <typename Value>
Value fieldAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    Value value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

constexpr std::uint32_t MH_MAGIC = 0xFEEDFACE;
constexpr std::uint32_t MH_MAGIC_64 = 0xFEEDFACF;

// The little-endian segments (32- or 64-bit) the fixtures hold, without the zero page.
std::vector<Segment> segmentsOf(const std::vector<std::uint8_t>& file) {
    std::vector<Segment> segments;
    const bool is64 = fieldAt<std::uint32_t>(file, 0) == MH_MAGIC_64;
    const auto count = fieldAt<std::uint32_t>(file, 16);
    // The load commands follow the header, which is 4 bytes longer in the 64-bit format.
    std::size_t at = is64 ? 32 : 28;
    for (std::uint32_t index = 0; index < count; index++) {
        const auto command = fieldAt<std::uint32_t>(file, at);
        Segment segment;
        // The name field is 16 bytes and has no NUL when the name fills it. The length caps the
        // read, and c_str() then cuts the name at its first NUL.
        segment.name = std::string(reinterpret_cast<const char*>(file.data() + at + 8), 16).c_str();
        // 0x19 is the 64-bit segment command and 0x1 the 32-bit one, whose address and size fields
        // are 4 bytes wide instead of 8.
        if (command == 0x19) {
            segment.vmaddr = fieldAt<std::uint64_t>(file, at + 24);
            segment.vmsize = fieldAt<std::uint64_t>(file, at + 32);
            segment.fileoff = fieldAt<std::uint64_t>(file, at + 40);
            segment.filesize = fieldAt<std::uint64_t>(file, at + 48);
        } else if (command == 0x1) {
            segment.vmaddr = fieldAt<std::uint32_t>(file, at + 24);
            segment.vmsize = fieldAt<std::uint32_t>(file, at + 28);
            segment.fileoff = fieldAt<std::uint32_t>(file, at + 32);
            segment.filesize = fieldAt<std::uint32_t>(file, at + 36);
        }
        // The zero page only reserves low addresses. Kept, it would come first, make the text
        // address 0 and stretch the mapping down to there.
        if ((command == 0x19 || command == 0x1) && segment.name != "__PAGEZERO") {
            segments.push_back(segment);
        }
        // Each command holds its own size, so commands of other kinds are stepped over too.
        at += fieldAt<std::uint32_t>(file, at + 4);
    }
    return segments;
}

} // namespace

std::filesystem::path machOFixturePath(const std::string& name) {
    return crashTestDataDirectory() / "Fixtures/MachO" / name;
}

LoadedMachO::LoadedMachO(const std::string& name, Placement placement) {
    std::ifstream stream(machOFixturePath(name), std::ios::binary);
    m_file.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    if (m_file.size() < 32
        || (fieldAt<std::uint32_t>(m_file, 0) != MH_MAGIC_64 && fieldAt<std::uint32_t>(m_file, 0) != MH_MAGIC)) {
        ADD_FAILURE() << "not a Mach-O fixture: " << name;
        return;
    }
    const std::vector<Segment> segments = segmentsOf(m_file);
    // The first segment must have the lowest address: every other address is turned into an offset
    // by subtracting this one.
    m_textAddress = segments.front().vmaddr;
    std::uint64_t end = m_textAddress;
    for (const Segment& segment : segments) {
        end = std::max(end, segment.vmaddr + segment.vmsize);
    }
    // Segments at 0x100000000 (size 0x4000) and 0x100004000 (size 0x8000) end at 0x10000C000, so
    // 0xC000 bytes are mapped.
    m_size = static_cast<std::size_t>(end - m_textAddress);
    void* wanted = placement == Placement::OwnAddress ? reinterpret_cast<void*>(m_textAddress) : nullptr;
    // Makes mmap fail where something is already mapped, instead of replacing it. Kernels that
    // don't know the flag take the address as a hint, hence the comparison with `wanted` below.
    const int fixed = placement == Placement::OwnAddress ? MAP_FIXED_NOREPLACE : 0;
    void* mapping = mmap(wanted, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
    if (mapping == MAP_FAILED || (placement == Placement::OwnAddress && mapping != wanted)) {
        ADD_FAILURE() << "cannot place " << name << " at its own address";
        return;
    }
    m_base = static_cast<std::uint8_t*>(mapping);
    restore();
}

void LoadedMachO::restore() {
    // A segment may be larger in memory than in the file. Clearing first makes that rest zero and
    // also wipes a test's changes there.
    std::memset(m_base, 0, m_size);
    for (const Segment& segment : segmentsOf(m_file)) {
        std::memcpy(m_base + (segment.vmaddr - m_textAddress), m_file.data() + segment.fileoff, segment.filesize);
    }
}

LoadedMachO::~LoadedMachO() {
    if (m_base != nullptr) {
        munmap(m_base, m_size);
    }
}

std::vector<NmSymbol> nmSymbols(const std::filesystem::path& file) {
    const ProcessOutput output = runProgram({"llvm-nm-14", "-m", "-p", file.string()}, "");
    EXPECT_EQ(output.exitCode, 0) << output.standardError;
    std::vector<NmSymbol> symbols;
    std::istringstream lines(output.standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
        // Undefined symbols have no value, so their lines start with spaces.
        if (line.empty() || line[0] == ' ') {
            continue;
        }
        NmSymbol symbol;
        // For "0000000100003f50 (__TEXT,__text) external _main" the value is 0x100003f50, the
        // section "__TEXT,__text" and the name "_main".
        symbol.value = std::stoull(line.substr(0, line.find(' ')), nullptr, 16);
        const std::size_t open = line.find('(');
        symbol.section = line.substr(open + 1, line.find(')') - open - 1);
        const std::size_t nonExternal = line.find(" non-external ");
        const std::size_t external = line.find(" external ");
        // " external " isn't found inside " non-external ", where a hyphen precedes the word. The
        // names start after these markers, 10 and 14 characters long.
        symbol.external = nonExternal == std::string::npos;
        symbol.name = symbol.external ? line.substr(external + 10) : line.substr(nonExternal + 14);
        symbols.push_back(symbol);
    }
    return symbols;
}

// Runs llvm-nm anew on each call and takes the first symbol of that name. A missing one fails the
// test and gives 0.
std::uint64_t fixtureSymbolValue(const std::string& fixture, const std::string& name) {
    for (const NmSymbol& symbol : nmSymbols(machOFixturePath(fixture))) {
        if (symbol.name == name) {
            return symbol.value;
        }
    }
    ADD_FAILURE() << "no symbol " << name << " in " << fixture;
    return 0;
}

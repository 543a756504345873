// The compact unwind reader on the linker's own __unwind_info (fixtures with every encoding mode the linker
// writes, llvm-objdump's listing as the oracle), on hand-made tables for what the linker never writes, and on
// damaged tables.

#include "RDCrashReporter/Source/Async/RDCrashAsyncCompactUnwind.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncMachO.h"
#include "RDCrashReporter/Source/Async/RDFrameWalker.h"

#include "Support/CrashTestSupport.h"
#include "Support/MachOFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

namespace {

// One function's start, as an offset from the image's start, with its raw encoding; the reader's
// lookups use the same offsets, so no rebasing is needed.
struct ListedEntry {
    std::uint64_t function = 0;
    std::uint32_t encoding = 0;
};

// The second-level entries llvm-objdump lists for a fixture.
std::vector<ListedEntry> listedEntries(const std::string& fixture) {
    const ProcessOutput dump =
        runProgram({"llvm-objdump-14", "--macho", "--unwind-info", machOFixturePath(fixture).string()}, "");
    std::vector<ListedEntry> entries;
    // The index after "encoding" is optional because entries of compressed pages carry one and
    // those of regular pages do not. First-level lines, which name a page instead of an encoding,
    // do not match. If the tool fails, the list comes out short and the caller's minimum of six
    // entries catches it.
    const std::regex line(R"(^\s+\[\d+\]: function offset=0x([0-9a-f]+), encoding(\[\d+\])?=0x([0-9a-f]+)$)");
    std::istringstream lines(dump.standardOutput);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            entries.push_back({std::stoull(match[1].str(), nullptr, 16),
                               static_cast<std::uint32_t>(std::stoul(match[3].str(), nullptr, 16))});
        }
    }
    return entries;
}

// A fixture laid out in memory with its __unwind_info mapped.
class UnwindFixture {
public:
    // A constructor cannot use the ASSERT macros, so a failed step is recorded and the test goes
    // on. The order is fixed: the image is read from the loaded header, and the section is found
    // through the image.
    explicit UnwindFixture(const std::string& name) : m_loaded(name, LoadedMachO::Placement::OwnAddress) {
        EXPECT_TRUE(m_loaded.loaded());
        EXPECT_EQ(rdcrash_nasync_macho_init(&m_image, rdcrash_async_task_self(), name.c_str(), m_loaded.header()),
                  RDCRASH_ERR_NONE);
        EXPECT_EQ(rdcrash_async_macho_map_section(&m_image, "__TEXT", "__unwind_info", &m_section), RDCRASH_ERR_NONE);
    }
    // Releases in reverse order: the section before the image it was mapped through, and the
    // loaded fixture last, as a member destroyed after this body.
    ~UnwindFixture() {
        rdcrash_async_mobject_free(&m_section);
        rdcrash_nasync_macho_free(&m_image);
    }

    const rdcrash_async_mobject* section() const { return &m_section; }
    std::int32_t cpuType() const { return static_cast<std::int32_t>(rdcrash_async_macho_cpu_type(&m_image)); }
    std::uint64_t header() const { return m_loaded.header(); }

private:
    LoadedMachO m_loaded;
    // Both start zeroed, so the destructor passes them on with defined contents even if the
    // constructor's steps failed.
    rdcrash_async_macho m_image{};
    rdcrash_async_mobject m_section{};
};

class CompactUnwindFixture : public testing::TestWithParam<const char*> {};

TEST_P(CompactUnwindFixture, EveryAddressFindsTheEntryObjdumpListsAndEveryEncodingDecodes) {
    const std::vector<ListedEntry> listed = listedEntries(GetParam());
    // Guards against an empty listing, with which the loop below would check nothing and
    // listed.front() would have no element.
    ASSERT_GE(listed.size(), 6U);
    UnwindFixture fixture(GetParam());
    rdcrash_async_cfe_reader reader{};
    ASSERT_EQ(rdcrash_async_cfe_reader_init(&reader, fixture.section(), fixture.cpuType()), RDCRASH_ERR_NONE);

    std::uint64_t function = 0;
    std::uint32_t encoding = 0;
    // One byte before the first function belongs to no entry, so the lookup must fail and not fall
    // back to the nearest one.
    EXPECT_EQ(rdcrash_async_cfe_reader_find_pc(&reader, listed.front().function - 1, &function, &encoding),
              RDCRASH_ERR_NOT_FOUND);
    std::vector<rdcrash_async_cfe_entry_type_t> types;
    for (std::size_t index = 0; index < listed.size(); index++) {
        // A function reaches up to the next one's start. The last has no successor, so 16 bytes
        // are taken for it; any address past its start should give the same entry.
        const std::uint64_t end = index + 1 < listed.size() ? listed[index + 1].function : listed[index].function + 16;
        // The start, the middle and the last byte catch a search that is off by one at either
        // edge. For a function at 0x500 followed by one at 0x540 these are 0x500, 0x520 and 0x53f.
        for (const std::uint64_t pc : {listed[index].function, (listed[index].function + end) / 2, end - 1}) {
            ASSERT_EQ(rdcrash_async_cfe_reader_find_pc(&reader, pc, &function, &encoding), RDCRASH_ERR_NONE) << pc;
            EXPECT_EQ(function, listed[index].function);
            EXPECT_EQ(encoding, listed[index].encoding);
        }
        rdcrash_async_cfe_entry entry{};
        ASSERT_EQ(rdcrash_async_cfe_entry_init(&entry, fixture.cpuType(), listed[index].encoding), RDCRASH_ERR_NONE)
            << std::hex << listed[index].encoding;
        types.push_back(rdcrash_async_cfe_entry_type(&entry));
    }
    // The linker wrote a frame entry, a frameless one and one that refers to DWARF.
    for (const auto type : {CFE_ENTRY_FRAME, CFE_ENTRY_FRAMELESS_IMMEDIATE, CFE_ENTRY_DWARF}) {
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
    }
}

INSTANTIATE_TEST_SUITE_P(Linked, CompactUnwindFixture, testing::Values("unwind-arm64", "unwind-x86_64"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Test names may not contain the hyphens of the fixture names, so
                             // they are chosen by position: the arm64 fixture has to stay first in
                             // the Values list.
                             return info.index == 0 ? std::string("Arm64") : std::string("X86_64");
                         });

// One encoding with what it should decode to. When error is not RDCRASH_ERR_NONE, the fields after
// it are not compared.
struct DecodeCase {
    std::int32_t cpu;
    std::uint32_t encoding;
    rdcrash_error_t error;
    rdcrash_async_cfe_entry_type_t type;
    // The meaning follows the type. For a frame it is minus the bytes of saved registers below the
    // frame pointer: 0x010558d1 holds 5 in bits 16 to 23, so 5 * 8 = 40 gives -40, and -20 with
    // the 4-byte words of 32-bit x86. For an immediate frameless entry it is the stack size, 0x0c
    // * 8 = 96 for 0x020c1800. For an indirect one it is where the size sits in the function's
    // code, and for DWARF the offset of the unwind entry.
    std::int64_t stack_offset;
    // Bytes to add to a stack size read from the code; just the indirect entry has any here.
    // 0x03032000 holds 1 in bits 13 to 15, one 8-byte word.
    std::uint32_t stack_adjust;
    // The register that holds the return address, or CFE_NO_REGISTER where no register does. Among
    // these cases only the arm64 frameless entry has one: 32, the link register.
    std::uint32_t return_register;
    // In the order of their stack slots, lowest address first, in the thread state's numbering.
    // There x19 to x28 are 3 + n, so x28 is 31, and rbx is 4.
    std::vector<std::uint32_t> registers;
};

TEST(CompactUnwindEntry, EncodingsDecodeToTheirFields) {
    const std::uint32_t none = CFE_NO_REGISTER;
    const DecodeCase cases[] = {
        // arm64: frame with the x27/x28 and x19/x20 pairs; frameless with 16 bytes; DWARF; no information.
        {RDCRASH_CPU_TYPE_ARM64, 0x04000011, RDCRASH_ERR_NONE, CFE_ENTRY_FRAME, -32, 0, none, {31, 30, 23, 22}},
        {RDCRASH_CPU_TYPE_ARM64, 0x02001000, RDCRASH_ERR_NONE, CFE_ENTRY_FRAMELESS_IMMEDIATE, 16, 0, 32, {}},
        {RDCRASH_CPU_TYPE_ARM64, 0x03000014, RDCRASH_ERR_NONE, CFE_ENTRY_DWARF, 0x14, 0, none, {}},
        {RDCRASH_CPU_TYPE_ARM64, 0x00000000, RDCRASH_ERR_NONE, CFE_ENTRY_NONE, 0, 0, none, {}},
        {RDCRASH_CPU_TYPE_ARM64, 0x05000000, RDCRASH_ERR_NOT_SUPPORTED, CFE_ENTRY_NONE, 0, 0, none, {}},
        // x86-64 from the fixture: frame saving rbx r12 r13 r14 r15; immediate stack saving six registers in
        // permutation 0; indirect stack; DWARF.
        {RDCRASH_CPU_TYPE_X86_64, 0x010558d1, RDCRASH_ERR_NONE, CFE_ENTRY_FRAME, -40, 0, none, {4, 13, 14, 15, 16}},
        {RDCRASH_CPU_TYPE_X86_64, 0x020c1800, RDCRASH_ERR_NONE, CFE_ENTRY_FRAMELESS_IMMEDIATE, 96, 0, none,
         {4, 13, 14, 15, 16, 1}},
        {RDCRASH_CPU_TYPE_X86_64, 0x03032000, RDCRASH_ERR_NONE, CFE_ENTRY_FRAMELESS_INDIRECT, 3, 8, none, {}},
        {RDCRASH_CPU_TYPE_X86_64, 0x04000018, RDCRASH_ERR_NONE, CFE_ENTRY_DWARF, 0x18, 0, none, {}},
        // A frame register slot of 7 and a permutation count of 7 are damage.
        {RDCRASH_CPU_TYPE_X86_64, 0x01000007, RDCRASH_ERR_INVALID_ARGUMENT, CFE_ENTRY_NONE, 0, 0, none, {}},
        {RDCRASH_CPU_TYPE_X86_64, 0x02001C00, RDCRASH_ERR_INVALID_ARGUMENT, CFE_ENTRY_NONE, 0, 0, none, {}},
        {RDCRASH_CPU_TYPE_X86, 0x010558d1, RDCRASH_ERR_NONE, CFE_ENTRY_FRAME, -20, 0, none, {6, 5, 4, 8, 7}},
        {RDCRASH_CPU_TYPE_ARM, 0x01000000, RDCRASH_ERR_NOT_SUPPORTED, CFE_ENTRY_NONE, 0, 0, none, {}},
    };
    for (const DecodeCase& each : cases) {
        rdcrash_async_cfe_entry entry{};
        ASSERT_EQ(rdcrash_async_cfe_entry_init(&entry, each.cpu, each.encoding), each.error) << std::hex << each.encoding;
        // A refused encoding leaves no fields worth reading, so the case ends with the error
        // compared.
        if (each.error != RDCRASH_ERR_NONE) {
            continue;
        }
        EXPECT_EQ(rdcrash_async_cfe_entry_type(&entry), each.type) << std::hex << each.encoding;
        EXPECT_EQ(rdcrash_async_cfe_entry_stack_offset(&entry), each.stack_offset) << std::hex << each.encoding;
        EXPECT_EQ(rdcrash_async_cfe_entry_stack_adjustment(&entry), each.stack_adjust);
        EXPECT_EQ(rdcrash_async_cfe_entry_return_address_register(&entry), each.return_register);
        // The list function is given no length, so the vector must have the entry's register count
        // before its data is handed over.
        std::vector<std::uint32_t> registers(rdcrash_async_cfe_entry_register_count(&entry));
        rdcrash_async_cfe_entry_register_list(&entry, registers.data());
        EXPECT_EQ(registers, each.registers) << std::hex << each.encoding;
    }
}

TEST(CompactUnwindEntry, PermutationsRoundTripAndDamagedOnesFail) {
    std::uint32_t registers[6] = {};
    // Permutation 0 is the ascending order, which fixes the numbering itself; the round trips
    // below would also pass if both directions shared a different one.
    ASSERT_EQ(rdcrash_async_cfe_register_decode(0, 3, registers), RDCRASH_ERR_NONE);
    EXPECT_EQ(std::vector<std::uint32_t>(registers, registers + 3), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(rdcrash_async_cfe_register_encode(registers, 3), 0U);
    // Each count encodes the first count numbers of every order of 1 to 6, which is 6! = 720
    // orders. Shorter counts meet the same prefix again: with count 2, each pair comes up 4! = 24
    // times.
    for (std::uint32_t count = 1; count <= 6; count++) {
        std::vector<std::uint32_t> numbers = {1, 2, 3, 4, 5, 6};
        int permutations = 0;
        do {
            const std::uint32_t permutation = rdcrash_async_cfe_register_encode(numbers.data(), count);
            ASSERT_EQ(rdcrash_async_cfe_register_decode(permutation, count, registers), RDCRASH_ERR_NONE);
            EXPECT_TRUE(std::equal(numbers.begin(), numbers.begin() + count, registers)) << count << " " << permutation;
            permutations++;
        } while (std::next_permutation(numbers.begin(), numbers.end()) && permutations < 720);
    }
    // There are only six registers to choose from, so a count of 7 is refused whatever the
    // permutation.
    EXPECT_EQ(rdcrash_async_cfe_register_decode(0, 7, registers), RDCRASH_ERR_INVALID_ARGUMENT);
    // Count 2: the first digit picks among six numbers, so 6 * 5 is out of range.
    EXPECT_EQ(rdcrash_async_cfe_register_decode(30, 2, registers), RDCRASH_ERR_INVALID_ARGUMENT);
}

TEST(CompactUnwindEntry, ApplyingEntriesRebuildsTheCallersRegisters) {
    rdcrash_async_thread_state current;
    rdcrash_async_thread_state caller;
    rdcrash_async_cfe_entry entry{};
    // An arm64 frame saving x27/x28 and x19/x20: the four words below the frame record, then the record.
    std::uint64_t stack[6] = {0x28, 0x27, 0x20, 0x19, 0xF0F0, 0x4444};
    // The frame pointer points at the record: the saved frame pointer in stack[4] and the return
    // address in stack[5]. The entry's offset of -32 leads back to stack[0], where x28 lies
    // lowest.
    const auto fp = reinterpret_cast<std::uintptr_t>(&stack[4]);
    rdcrash_async_thread_state_init(&current, RDCRASH_CPU_TYPE_ARM64);
    // An address with a bit set at 36 or above skips the frame checks, and the test goes on with
    // the leaf.
    if (fp >> 36 == 0) {
        rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_FP, fp);
        ASSERT_EQ(rdcrash_async_cfe_entry_init(&entry, RDCRASH_CPU_TYPE_ARM64, 0x04000011), RDCRASH_ERR_NONE);
        ASSERT_EQ(rdcrash_async_cfe_entry_apply(rdcrash_async_task_self(), 0, &current, &entry, &caller),
                  RDCRASH_ERR_NONE);
        // The caller's stack pointer lies just past the two 8-byte words of the frame record.
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_SP), fp + 16);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_FP), 0xF0F0U);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_PC), 0x4444U);
        // General registers start at number 3, so x28 is 31 and x19 is 22. The stored values
        // repeat the register's number in hex digits, which makes a swapped pair show up.
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, 3 + 28), 0x28U);
        EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, 3 + 19), 0x19U);
    }
    // An arm64 leaf with 16 bytes of stack returns through lr.
    rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_SP, 0x8000);
    rdcrash_async_thread_state_set_reg(&current, 32, 0x5678);
    ASSERT_EQ(rdcrash_async_cfe_entry_init(&entry, RDCRASH_CPU_TYPE_ARM64, 0x02001000), RDCRASH_ERR_NONE);
    ASSERT_EQ(rdcrash_async_cfe_entry_apply(rdcrash_async_task_self(), 0, &current, &entry, &caller),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_SP), 0x8010U);
    EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_PC), 0x5678U);
    // An entry of this type holds just a reference to DWARF data, so decoding succeeds but
    // applying must report that another reader is needed.
    ASSERT_EQ(rdcrash_async_cfe_entry_init(&entry, RDCRASH_CPU_TYPE_ARM64, 0x03000014), RDCRASH_ERR_NONE);
    EXPECT_EQ(rdcrash_async_cfe_entry_apply(rdcrash_async_task_self(), 0, &current, &entry, &caller),
              RDCRASH_ERR_NOT_SUPPORTED);
    // 32-bit x86 entries decode but have no registers to restore into.
    ASSERT_EQ(rdcrash_async_cfe_entry_init(&entry, RDCRASH_CPU_TYPE_X86, 0x01000000), RDCRASH_ERR_NONE);
    EXPECT_EQ(rdcrash_async_cfe_entry_apply(rdcrash_async_task_self(), 0, &current, &entry, &caller),
              RDCRASH_ERR_NOT_SUPPORTED);
}

TEST(CompactUnwindEntry, X86_64IndirectStackSizeIsReadFromTheFunctionsInstructions) {
    UnwindFixture fixture("unwind-x86_64");
    // The symbol's distance from the Mach-O header is the same wherever the image lies, so adding
    // it to the loaded header gives the function's address in memory.
    const std::uint64_t function = fixture.header() + fixtureSymbolValue("unwind-x86_64", "_unwind_large_frameless")
                                   - fixtureSymbolValue("unwind-x86_64", "__mh_execute_header");
    std::uint32_t operand = 0;
    // The function opens with a subtraction from the stack pointer whose 32-bit operand follows
    // three bytes of opcode. The encoding tested below holds the same 3 in bits 16 to 23.
    std::memcpy(&operand, reinterpret_cast<const void*>(function + 3), sizeof operand);
    ASSERT_GT(operand, 4800U);  // 600 words of locals

    // The caller's stack: below the return address, nothing saved (count 0); sp = the stack's start.
    std::vector<std::uint64_t> stack(operand / 8 + 2, 0);
    const auto sp = reinterpret_cast<std::uintptr_t>(stack.data());
    // The return address lies directly above the locals. With an operand of 4808, for example, the
    // whole size is 4808 + 8 = 4816, so the word is 4816 / 8 - 1 = 601, and the caller's stack
    // pointer is sp + 4816.
    stack[(operand + 8) / 8 - 1] = 0xCAFE;
    rdcrash_async_thread_state current;
    rdcrash_async_thread_state caller;
    rdcrash_async_thread_state_init(&current, RDCRASH_CPU_TYPE_X86_64);
    rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_SP, sp);
    rdcrash_async_cfe_entry entry{};
    ASSERT_EQ(rdcrash_async_cfe_entry_init(&entry, RDCRASH_CPU_TYPE_X86_64, 0x03032000), RDCRASH_ERR_NONE);
    // The function's address is needed here because the size is read from its code at the entry's
    // offset; the entries applied with 0 in the test above do not need it.
    ASSERT_EQ(rdcrash_async_cfe_entry_apply(rdcrash_async_task_self(), function, &current, &entry, &caller),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_SP), sp + operand + 8);
    EXPECT_EQ(rdcrash_async_thread_state_get_reg(&caller, RDCRASH_REG_PC), 0xCAFEU);
}

// Writes in the machine's byte order and grows the table when the value lies past its end. The
// bytes skipped over become zero, so the gaps between the parts of a table need no filling.
void put32(std::vector<std::uint8_t>* bytes, std::size_t at, std::uint32_t value) {
    if (bytes->size() < at + 4) {
        bytes->resize(at + 4);
    }
    std::memcpy(bytes->data() + at, &value, 4);
}

void put16(std::vector<std::uint8_t>* bytes, std::size_t at, std::uint16_t value) {
    if (bytes->size() < at + 2) {
        bytes->resize(at + 2);
    }
    std::memcpy(bytes->data() + at, &value, 2);
}

// A table with one common encoding, a regular page for functions from 0x1000 and a compressed page from 0x2000
// with one own encoding, closed by the sentinel at 0x3000.
std::vector<std::uint8_t> handMadeTable() {
    std::vector<std::uint8_t> table;
    // Version 1, then an offset and a count for each of three arrays: one common encoding at 28,
    // no personalities at 32 and three index entries at 36. The index takes 3 * 12 bytes and ends
    // at 72, before the first page at 80.
    const std::uint32_t header[7] = {1, 28, 1, 32, 0, 36, 3};
    for (int index = 0; index < 7; index++) {
        put32(&table, 4 * index, header[index]);
    }
    put32(&table, 28, 0x01000000);  // common encoding 0
    const std::size_t regular = 80;
    const std::size_t compressed = 120;
    // Each index entry holds the first function's offset, the page's offset in the table and an
    // unused 0. The last has no page and only marks where the functions end.
    const std::uint32_t index[3][3] = {{0x1000, regular, 0}, {0x2000, compressed, 0}, {0x3000, 0, 0}};
    for (int entry = 0; entry < 3; entry++) {
        for (int field = 0; field < 3; field++) {
            put32(&table, 36 + 12 * entry + 4 * field, index[entry][field]);
        }
    }
    // Kind 2 is a regular page: its entries begin 8 bytes in, and there are two. Each is a full
    // function offset followed by its own encoding.
    put32(&table, regular, 2);
    put16(&table, regular + 4, 8);
    put16(&table, regular + 6, 2);
    put32(&table, regular + 8, 0x1000);
    put32(&table, regular + 12, 0x02010000);
    put32(&table, regular + 16, 0x1100);
    put32(&table, regular + 20, 0x02020000);
    // Kind 3 is a compressed page: two entries from byte 12 and one encoding of its own at byte
    // 20. An entry keeps the encoding's index in its top 8 bits and the distance from the page's
    // first function in the lower 24. Indexes count the common encodings first, so with one of
    // those, index 1 is the page's own encoding 0.
    put32(&table, compressed, 3);
    put16(&table, compressed + 4, 12);
    put16(&table, compressed + 6, 2);
    put16(&table, compressed + 8, 20);
    put16(&table, compressed + 10, 1);
    put32(&table, compressed + 12, 0x00000000);          // 0x2000, common encoding 0
    put32(&table, compressed + 16, 0x01000040);          // 0x2040, own encoding 0
    put32(&table, compressed + 20, 0x02030000);
    return table;
}

// An address to look up and its expected answer; function and encoding are compared only when the
// lookup should succeed.
struct Lookup {
    std::uint64_t pc;
    rdcrash_error_t error;
    std::uint64_t function;
    std::uint32_t encoding;
};

TEST(CompactUnwindReader, RegularAndCompressedPagesAndTheSentinel) {
    std::vector<std::uint8_t> table = handMadeTable();
    rdcrash_async_mobject mobj{};
    ASSERT_EQ(rdcrash_async_mobject_init(&mobj, rdcrash_async_task_self(), reinterpret_cast<std::uintptr_t>(table.data()),
                                         table.size(), true),
              RDCRASH_ERR_NONE);
    rdcrash_async_cfe_reader reader{};
    ASSERT_EQ(rdcrash_async_cfe_reader_init(&reader, &mobj, RDCRASH_CPU_TYPE_X86_64), RDCRASH_ERR_NONE);
    // The search takes the last page, then the last entry, that starts at or before the address.
    // 0x1FFF still belongs to the regular page, as the next starts at 0x2000, and there 0x1100 is
    // the last start below it. 0x0FFF comes before the first page and finds nothing.
    const Lookup lookups[] = {
        {0x0FFF, RDCRASH_ERR_NOT_FOUND, 0, 0},          {0x1000, RDCRASH_ERR_NONE, 0x1000, 0x02010000},
        {0x10FF, RDCRASH_ERR_NONE, 0x1000, 0x02010000}, {0x1FFF, RDCRASH_ERR_NONE, 0x1100, 0x02020000},
        {0x2000, RDCRASH_ERR_NONE, 0x2000, 0x01000000}, {0x2040, RDCRASH_ERR_NONE, 0x2040, 0x02030000},
        // Beyond the sentinel the last real page still answers; the sentinel is never a function.
        {0x3000, RDCRASH_ERR_NONE, 0x2040, 0x02030000}, {0x9000, RDCRASH_ERR_NONE, 0x2040, 0x02030000},
    };
    for (const Lookup& each : lookups) {
        std::uint64_t function = 0;
        std::uint32_t encoding = 0;
        ASSERT_EQ(rdcrash_async_cfe_reader_find_pc(&reader, each.pc, &function, &encoding), each.error) << each.pc;
        if (each.error == RDCRASH_ERR_NONE) {
            EXPECT_EQ(function, each.function) << each.pc;
            EXPECT_EQ(encoding, each.encoding) << each.pc;
        }
    }
    rdcrash_async_mobject_free(&mobj);

    // Version 2 is unknown.
    put32(&table, 0, 2);
    // The object is set up again over the altered bytes, after the earlier one was freed, and the
    // refusal has to come from the reader's own set-up.
    ASSERT_EQ(rdcrash_async_mobject_init(&mobj, rdcrash_async_task_self(), reinterpret_cast<std::uintptr_t>(table.data()),
                                         table.size(), true),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(rdcrash_async_cfe_reader_init(&reader, &mobj, RDCRASH_CPU_TYPE_X86_64), RDCRASH_ERR_NOT_SUPPORTED);
    rdcrash_async_mobject_free(&mobj);
}

TEST(CompactUnwindReader, DamagedTablesNeverFaultOrLoop) {
    UnwindFixture fixture("unwind-x86_64");
    const auto* original = static_cast<const std::uint8_t*>(rdcrash_async_mobject_remap_address(
        fixture.section(), rdcrash_async_mobject_base_address(fixture.section()), 0, 1));
    // An undamaged copy that each round starts from, so damage does not add up and the fixture's
    // mapped section is never written to.
    const std::vector<std::uint8_t> pristine(original, original + rdcrash_async_mobject_length(fixture.section()));
    std::vector<std::uint64_t> stack(64, 0);
    rdcrash_async_thread_state current;
    rdcrash_async_thread_state_init(&current, RDCRASH_CPU_TYPE_X86_64);
    // The stack pointer at the buffer's start and the frame pointer at word 32 give entries real
    // memory to read around both. Damaged sizes may still lead beyond it.
    rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_SP, reinterpret_cast<std::uintptr_t>(stack.data()));
    rdcrash_async_thread_state_set_reg(&current, RDCRASH_REG_FP, reinterpret_cast<std::uintptr_t>(&stack[32]));

    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(21);
    int found = 0;
    for (int round = 0; round < 3000; round++) {
        std::vector<std::uint8_t> damaged = pristine;
        // One to four bytes are overwritten, few enough that many tables still get past the
        // header's checks and reach the page search.
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int change = 0; change < changes; change++) {
            damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
        }
        rdcrash_async_mobject mobj{};
        ASSERT_EQ(rdcrash_async_mobject_init(&mobj, rdcrash_async_task_self(),
                                             reinterpret_cast<std::uintptr_t>(damaged.data()), damaged.size(), true),
                  RDCRASH_ERR_NONE);
        rdcrash_async_cfe_reader reader{};
        // Refusing a damaged table is a valid outcome; the round then ends without lookups.
        if (rdcrash_async_cfe_reader_init(&reader, &mobj, RDCRASH_CPU_TYPE_X86_64) == RDCRASH_ERR_NONE) {
            // Tries 22 addresses, 0x500 to 0x8F0 in steps of 0x30, so the rounds make at most 3000
            // * 22 = 66000 lookups.
            for (std::uint64_t pc = 0x500; pc < 0x900; pc += 0x30) {
                std::uint64_t function = 0;
                std::uint32_t encoding = 0;
                rdcrash_async_cfe_entry entry{};
                rdcrash_async_thread_state caller;
                if (rdcrash_async_cfe_reader_find_pc(&reader, pc, &function, &encoding) == RDCRASH_ERR_NONE
                    && rdcrash_async_cfe_entry_init(&entry, RDCRASH_CPU_TYPE_X86_64, encoding) == RDCRASH_ERR_NONE) {
                    found++;
                    // Indirect sizes are read from the fixture's code, which this damage does not touch.
                    (void)rdcrash_async_cfe_entry_apply(rdcrash_async_task_self(), fixture.header() + function,
                                                        &current, &entry, &caller);
                }
            }
        }
        rdcrash_async_mobject_free(&mobj);
    }
    // Without this the test would also pass if nearly every table were refused at once and the
    // lookup and decoding hardly ran.
    EXPECT_GT(found, 1000);
}

} // namespace

namespace {

// The walker on a fixture function whose compact entry refers to DWARF: the compact reader gives way and the DWARF
// reader, searching the image's __eh_frame, unwinds it (its frame address is kept in rbx).
TEST(CompactUnwindWalk, EntryReferringToDwarfIsUnwoundFromTheEhFrameSection) {
    LoadedMachO loaded("unwind-x86_64", LoadedMachO::Placement::OwnAddress);
    ASSERT_TRUE(loaded.loaded());
    rdcrash_async_image_list list;
    ASSERT_EQ(rdcrash_nasync_image_list_init(&list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
    ASSERT_EQ(rdcrash_nasync_image_list_append(&list, loaded.header(), "unwind-x86_64"), RDCRASH_ERR_NONE);
    // The function's address in the loaded image, from its distance to the Mach-O header.
    const std::uint64_t function = loaded.header() + fixtureSymbolValue("unwind-x86_64", "_unwind_dwarf")
                                   - fixtureSymbolValue("unwind-x86_64", "__mh_execute_header");

    // After `pushq %rbx; movq %rsp, %rbx`: the saved rbx, then the return address.
    std::uint64_t stack[2] = {0x1234, 0x7000};
    rdcrash_async_thread_state state;
    rdcrash_async_thread_state_init(&state, RDCRASH_CPU_TYPE_X86_64);
    // The push takes one byte and the move three, so + 4 is the first address at which rbx holds
    // the frame address and the DWARF rule based on it applies.
    rdcrash_async_thread_state_set_reg(&state, RDCRASH_REG_PC, function + 4);
    // Register 4 is rbx. It points at its own saved value, with the return address in the word
    // above.
    rdcrash_async_thread_state_set_reg(&state, 4, reinterpret_cast<std::uintptr_t>(&stack[0]));
    rdcrash_async_thread_state_set_reg(&state, RDCRASH_REG_SP, reinterpret_cast<std::uintptr_t>(&stack[0]));

    rdframe_cursor cursor;
    rdframe_cursor_init(&cursor, rdcrash_async_task_self(), &state, &list);
    // The first step yields the frame of the given state itself, the one that cursor.frame holds
    // for the direct call below.
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    rdframe_stackframe_t caller;
    // Asked on its own, the compact reader must decline this frame. That shows the next step's
    // result does not come from it.
    EXPECT_EQ(rdframe_cursor_read_compact_unwind(rdcrash_async_task_self(), &list, &cursor.frame, nullptr, &caller),
              RDFRAME_NO_FRAME);
    // The second step unwinds to the caller. 0x7000 lies in no image of the list, which does not
    // matter as the walk goes no further.
    ASSERT_EQ(rdframe_cursor_next(&cursor), RDFRAME_OK);
    std::uint64_t value = 0;
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, RDCRASH_REG_PC, &value), RDFRAME_OK);
    EXPECT_EQ(value, 0x7000U);
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, RDCRASH_REG_SP, &value), RDFRAME_OK);
    // The caller's stack pointer is past both words, the saved rbx and the return address.
    EXPECT_EQ(value, reinterpret_cast<std::uintptr_t>(&stack[2]));
    ASSERT_EQ(rdframe_cursor_get_reg(&cursor, 4, &value), RDFRAME_OK);
    // The caller gets back the rbx stored on the stack, not the frame address the function kept
    // there.
    EXPECT_EQ(value, 0x1234U);
    rdframe_cursor_free(&cursor);
    rdcrash_nasync_image_list_free(&list);
}

} // namespace

// The DWARF call-frame reader and evaluator on the C library loaded in this process: for every row that
// llvm-dwarfdump lists for its .eh_frame, the rules we compute at that row's address must be the same.

#include "RDCrashReporter/Source/Async/RDCrashAsyncDwarfCFAState.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncImageList.h"

#include "Support/CrashTestSupport.h"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>

#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <sstream>

using namespace rdcrash::async;

namespace {

// DWARF register numbers keyed by the names llvm-dwarfdump prints. describe() inverts the table to
// turn numbers into names, while normalise() looks names up with at(), so a register missing here
// throws there instead of being dropped.
const std::map<std::string, std::uint32_t> kDwarfRegisters = {
    {"RAX", 0}, {"RDX", 1}, {"RCX", 2}, {"RBX", 3},  {"RSI", 4},  {"RDI", 5},  {"RBP", 6},  {"RSP", 7},  {"R8", 8},
    {"R9", 9},  {"R10", 10}, {"R11", 11}, {"R12", 12}, {"R13", 13}, {"R14", 14}, {"R15", 15}, {"RIP", 16},
};

// The .eh_frame section's address and size in the file, as readelf lists them.
std::pair<std::uint64_t, std::uint64_t> ehFrameSection(const std::string& path) {
    const ProcessOutput readelf = runProgram({"readelf", "-SW", path}, "");
    // The whitespace after the name keeps .eh_frame_hdr from matching. The two captures are the
    // address and size columns; the uncaptured column between them is the file offset.
    const std::regex line(R"(\.eh_frame\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))");
    std::smatch match;
    // This expectation does not stop the function. Without a match both captures are empty and
    // std::stoull throws, which ends the calling test.
    EXPECT_TRUE(std::regex_search(readelf.standardOutput, match, line));
    return {std::stoull(match[1].str(), nullptr, 16), std::stoull(match[2].str(), nullptr, 16)};
}

struct Row {
    // Offset of the FDE from the start of the section, so it is added to the mapped section's
    // address.
    std::uint64_t fde = 0;
    // Address in the file's own numbering; the load bias must be added to get a pc in this
    // process.
    std::uint64_t address = 0;
    std::string rules;
    // llvm-dwarfdump-14 restores only the register rules on DW_CFA_restore_state, not the CFA rule as the unwinders
    // of the toolchain do (glibc's epilogues rely on it); in FDEs that remember a state its CFA is not the oracle.
    bool cfaComparable = true;
};

// Reads the dump in one pass, carrying the current FDE and whether it has remembered a state from
// line to line. A row takes both from the lines before it, so the order of the dump's lines
// matters.
std::vector<Row> dumpedRows(const std::string& path) {
    const ProcessOutput dump = runProgram({"llvm-dwarfdump-14", "--eh-frame", path}, "");
    std::vector<Row> rows;
    const std::regex fde(R"(^([0-9a-f]{8}) [0-9a-f]+ [0-9a-f]+ FDE )");
    const std::regex row(R"(^  0x([0-9a-f]+): (.*)$)");
    std::istringstream lines(dump.standardOutput);
    // Marks that no FDE has been seen yet. Zero would not do, because it is also a valid section
    // offset.
    std::uint64_t current = UINT64_MAX;
    bool remembers = false;
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_search(text, match, fde)) {
            current = std::stoull(match[1].str(), nullptr, 16);
            remembers = false;
        } else if (text.find("DW_CFA_remember_state") != std::string::npos) {
            // Stays set until the next FDE line, so the rows that follow in this FDE lose their
            // CFA comparison even where the state has not been restored yet.
            remembers = true;
        } else if (current != UINT64_MAX && std::regex_match(text, match, row)) {
            rows.push_back({current, std::stoull(match[1].str(), nullptr, 16), match[2].str(), !remembers});
        }
    }
    return rows;
}

// Our row in llvm-dwarfdump's words, for the forms both can state: "CFA=REG+N" and "REG=[CFA-N]" or "REG=REG".
std::string describe(const dwarf_cfa_state<std::uint64_t>& state) {
    std::map<std::uint32_t, std::string> names;
    for (const auto& [name, number] : kDwarfRegisters) {
        names[number] = name;
    }
    std::ostringstream text;
    const dwarf_cfa_rule<std::uint64_t> cfa = state.get_cfa_rule();
    // An expression has no single register and offset to print, so a fixed word stands for it;
    // normalise() puts the same word in the dump's text.
    if (cfa.type == CFA_TYPE_EXPRESSION) {
        text << "CFA=<expression>";
    } else {
        text << "CFA=" << names[cfa.reg];
        const auto offset = static_cast<std::int64_t>(cfa.offset);
        // A zero offset is left out and a positive one needs its own plus sign, since the stream
        // writes only the minus. Register 7 with offset 16 gives "CFA=RSP+16", with offset 0 just
        // "CFA=RSP".
        if (offset != 0) {
            text << (offset > 0 ? "+" : "") << offset;
        }
    }
    // Collected in a map first so that the text lists registers by ascending number, whatever
    // order the iterator yields them in.
    std::map<std::uint32_t, std::string> rules;
    dwarf_cfa_state_iterator<std::uint64_t> iterator(&state);
    std::uint32_t reg = 0;
    rdcrash_dwarf_cfa_reg_rule_t rule = CFA_RULE_OFFSET;
    std::uint64_t value = 0;
    while (iterator.next(&reg, &rule, &value)) {
        // The value arrives unsigned, so an offset below the CFA is a huge number until it is
        // cast: 0xfffffffffffffff8 becomes -8 and prints as "[CFA-8]".
        const auto offset = static_cast<std::int64_t>(value);
        std::ostringstream one;
        if (rule == CFA_RULE_OFFSET) {
            one << "[CFA" << (offset > 0 ? "+" : "") << (offset != 0 ? std::to_string(offset) : "") << "]";
        } else if (rule == CFA_RULE_REGISTER) {
            // For a register rule the value is the number of the other register, not an offset.
            one << names[static_cast<std::uint32_t>(value)];
        } else {
            one << "<expression>";
        }
        rules[reg] = one.str();
    }
    for (const auto& [number, rule] : rules) {
        text << (number == rules.begin()->first ? ": " : ", ") << names[number] << "=" << rule;
    }
    return text.str();
}

// llvm-dwarfdump's row with expressions replaced and undefined registers left out, as describe() writes it.
std::string normalise(const std::string& rules) {
    // Turns "CFA=DW_OP_breg7 RSP+8, DW_OP_deref: RIP=[CFA-8]" into "CFA=<expression>:
    // RIP=[CFA-8]". The match ends at a colon or closing bracket, so the rules after the
    // expression survive. Only the presence of an expression is compared, not its operations.
    std::string text = std::regex_replace(rules, std::regex(R"(\[?DW_OP_[^\]:]*(, DW_OP_[^\]:,]*)*\]?)"),
                                          "<expression>");
    // The separator goes with the rule. "CFA=RSP+8: RIP=undefined" becomes "CFA=RSP+8", which has
    // no colon left and is returned as it stands below.
    text = std::regex_replace(text, std::regex(R"((: |, )[A-Z0-9]+=undefined)"), "");
    // Registers in DWARF order, as our rows list them.
    const auto colon = text.find(": ");
    if (colon == std::string::npos) {
        return text;
    }
    std::map<std::uint32_t, std::string> ordered;
    std::istringstream parts(text.substr(colon + 2));
    for (std::string part; std::getline(parts, part, ',');) {
        // Splitting at commas leaves a leading space on the later parts, which would otherwise
        // become part of the register name looked up next.
        part = std::regex_replace(part, std::regex("^ +"), "");
        ordered[kDwarfRegisters.at(part.substr(0, part.find('=')))] = part;
    }
    std::string result = text.substr(0, colon);
    for (const auto& [number, part] : ordered) {
        result += (number == ordered.begin()->first ? ": " : ", ") + part;
    }
    return result;
}

// The C library's path and load bias, from the loaded-image list.
std::pair<std::string, std::uint64_t> loadedLibc() {
    rdcrash_async_image_list list;
    EXPECT_EQ(rdcrash_nasync_image_list_init(&list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
    // The list has to be filled before the lookup below can find an image in it.
    rdcrash_nasync_image_list_sync_loaded(&list);
    rdcrash_async_image_list_set_reading(&list, true);
    const rdcrash_async_image* libc =
        rdcrash_async_image_containing_address(&list, reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version));
    EXPECT_NE(libc, nullptr);
    // The name is copied into a std::string and the bias by value, so the result outlives the list
    // freed below.
    std::pair<std::string, std::uint64_t> result = {rdcrash_async_image_name(libc), libc->elf.bias};
    rdcrash_async_image_list_set_reading(&list, false);
    rdcrash_nasync_image_list_free(&list);
    return result;
}

// Decodes each listed row's FDE and CIE from the mapped section, runs their instructions up to the
// row's address and compares the two texts.
TEST(DwarfRealBinary, EveryRowOfTheCLibraryMatchesLlvmDwarfdump) {
    const auto [path, bias] = loadedLibc();

    const auto [sectionAddress, sectionSize] = ehFrameSection(path);
    rdcrash_async_mobject section{};
    ASSERT_EQ(rdcrash_async_mobject_init(&section, rdcrash_async_task_self(), bias + sectionAddress, sectionSize, true),
              RDCRASH_ERR_NONE);
    const std::vector<Row> rows = dumpedRows(path);
    // Guards against a dump that failed or was not understood: with no rows the loop below would
    // pass without comparing anything.
    ASSERT_GT(rows.size(), 10000U);

    const rdcrash_async_byteorder* order = rdcrash_async_byteorder_little_endian();
    const gnu_ehptr_reader<std::uint64_t> reader(order);
    int mismatches = 0;
    for (const Row& row : rows) {
        const std::uint64_t base = bias + sectionAddress;
        rdcrash_async_dwarf_fde_info fde{};
        rdcrash_async_dwarf_cie_info cie{};
        ASSERT_EQ(rdcrash_async_dwarf_fde_info_init<std::uint64_t>(&fde, &section, order, base + row.fde, false),
                  RDCRASH_ERR_NONE);
        ASSERT_EQ(rdcrash_async_dwarf_cie_info_init(&cie, &section, order, &reader, base + fde.cie_offset), RDCRASH_ERR_NONE);
        // A fresh state for each row, because evaluation begins at the function's start and must
        // not inherit rules from the previous row.
        dwarf_cfa_state<std::uint64_t> state;
        const std::uint64_t pc = bias + row.address;
        // The CIE's initial instructions run first, on the same state, because they set the rules
        // that the FDE's instructions then change or restore.
        ASSERT_EQ(state.eval_program(&section, pc, fde.pc_start, &cie, &reader, order, base,
                                     static_cast<std::int64_t>(cie.initial_instructions_offset),
                                     cie.initial_instructions_length),
                  RDCRASH_ERR_NONE);
        ASSERT_EQ(state.eval_program(&section, pc, fde.pc_start, &cie, &reader, order, base,
                                     static_cast<std::int64_t>(fde.instructions_offset), fde.instructions_length),
                  RDCRASH_ERR_NONE)
            << std::hex << row.address;
        std::string expected = normalise(row.rules);
        std::string actual = describe(state);
        // Drops the text up to the first colon and leaves the register rules. If a text has no
        // colon, npos + 1 wraps to 0 and the whole text, CFA included, is still compared.
        if (!row.cfaComparable) {
            expected = expected.substr(expected.find(':') + 1);
            actual = actual.substr(actual.find(':') + 1);
        }
        // The counter rises on each mismatch but only the first five are printed, so one
        // systematic error does not flood the log; the check after the loop still sees the total.
        if (expected != actual && mismatches++ < 5) {
            ADD_FAILURE() << std::hex << "row 0x" << row.address << "\nexpected " << expected << "\nactual   " << actual;
        }
    }
    EXPECT_EQ(mismatches, 0);
    rdcrash_async_mobject_free(&section);
}

// Overwrites a few bytes in a copy of real entries, then runs lookup, evaluation and application
// on it. Errors from the damaged entries are accepted; what is tested is that the calls return.
TEST(DwarfRealBinary, DamagedCallFrameEntriesNeverFaultOrLoop) {
    const auto [path, bias] = loadedLibc();
    const auto [sectionAddress, sectionSize] = ehFrameSection(path);
    // The first 16 KiB of the C library's entries, closed by a terminator.
    std::vector<std::uint8_t> pristine(16384 + 4, 0);
    std::memcpy(pristine.data(), reinterpret_cast<const void*>(bias + sectionAddress), 16384);
    const rdcrash_async_byteorder* order = rdcrash_async_byteorder_little_endian();
    const gnu_ehptr_reader<std::uint64_t> reader(order);

    // The offsets of the FDEs that lie wholly in the copy; their pcs are relative to the copy's own address.
    std::vector<std::uint64_t> fdes;
    // Each entry starts with a 4-byte length that does not count itself, then a 4-byte identifier.
    // A length of 20 at offset 0 puts the next entry at 24. The loop bound keeps both reads inside
    // the copied bytes.
    for (std::uint64_t offset = 0; offset + 8 <= 16384;) {
        std::uint32_t length = 0;
        std::uint32_t identifier = 0;
        std::memcpy(&length, pristine.data() + offset, 4);
        std::memcpy(&identifier, pristine.data() + offset + 4, 4);
        if (length == 0 || offset + 4 + length > 16384) {
            break;
        }
        // In .eh_frame a zero identifier marks a CIE; an FDE holds the distance back to its CIE
        // there.
        if (identifier != 0) {
            fdes.push_back(offset);
        }
        offset += 4 + length;
    }
    ASSERT_GT(fdes.size(), 100U);

    // Registers point at the middle of this zeroed buffer, so a rule reaching up to 2048 bytes
    // below or just under 2048 above them still reads memory the test owns.
    std::vector<std::uint64_t> stack(512, 0);
    rdcrash_async_thread_state current;
    rdcrash_async_thread_state_init(&current, RDCRASH_CPU_TYPE_X86_64);
    for (std::uint32_t index = 0; index < rdcrash_async_thread_state_get_reg_count(&current); index++) {
        rdcrash_async_thread_state_set_reg(&current, index, reinterpret_cast<std::uintptr_t>(&stack[256]));
    }
    // The fixed seed gives the same sequence of damage on each run, so a failure can be repeated
    // with the same C library.
    std::mt19937 random(21);
    int applied = 0;
    for (int round = 0; round < 3000; round++) {
        // Starts from the undamaged bytes each round, so damage does not pile up.
        std::vector<std::uint8_t> damaged = pristine;
        const std::uint64_t target = fdes[random() % fdes.size()];
        // Damage near the chosen entry most of the time, anywhere otherwise.
        for (int change = 0, changes = 1 + static_cast<int>(random() % 4); change < changes; change++) {
            const std::uint64_t at = random() % 2 == 0 ? target + random() % 48 : random() % 16384;
            damaged[at] = static_cast<std::uint8_t>(random());
        }
        rdcrash_async_mobject section{};
        const auto base = reinterpret_cast<std::uintptr_t>(damaged.data());
        ASSERT_EQ(rdcrash_async_mobject_init(&section, rdcrash_async_task_self(), base, damaged.size(), true),
                  RDCRASH_ERR_NONE);
        // Despite its name this is decoded from the damaged bytes. It only supplies a pc to look
        // up, and a round in which it cannot be decoded is skipped.
        rdcrash_async_dwarf_fde_info pristine_fde{};
        if (rdcrash_async_dwarf_fde_info_init<std::uint64_t>(&pristine_fde, &section, order, base + target, false)
            == RDCRASH_ERR_NONE) {
            // Halfway into the function, so that instructions before and after the pc can exist. A
            // range of 0x1000 to 0x1040 gives 0x1020.
            const std::uint64_t pc = pristine_fde.pc_start + (pristine_fde.pc_end - pristine_fde.pc_start) / 2;
            dwarf_frame_reader<std::uint64_t> frames;
            frames.init(&section, order, true, false);
            rdcrash_async_dwarf_fde_info fde{};
            rdcrash_async_dwarf_cie_info cie{};
            // Searches by pc instead of reusing the entry decoded above, so the search also walks
            // the damaged bytes. The CIE is taken from whichever entry is found.
            if (frames.find_fde(0, pc, &fde) == RDCRASH_ERR_NONE
                && rdcrash_async_dwarf_cie_info_init(&cie, &section, order, &reader, base + fde.cie_offset)
                       == RDCRASH_ERR_NONE) {
                dwarf_cfa_state<std::uint64_t> state;
                rdcrash_async_thread_state caller;
                if (state.eval_program(&section, pc, fde.pc_start, &cie, &reader, order, base,
                                       static_cast<std::int64_t>(cie.initial_instructions_offset),
                                       cie.initial_instructions_length)
                        == RDCRASH_ERR_NONE
                    && state.eval_program(&section, pc, fde.pc_start, &cie, &reader, order, base,
                                          static_cast<std::int64_t>(fde.instructions_offset),
                                          fde.instructions_length)
                           == RDCRASH_ERR_NONE) {
                    (void)state.apply_state(rdcrash_async_task_self(), &cie, &current, order, &caller);
                    // Counts rounds that got as far as applying the state, whether or not applying
                    // it succeeded.
                    applied++;
                }
            }
        }
        rdcrash_async_mobject_free(&section);
    }
    // Keeps the test meaningful: if most rounds were rejected early, the evaluator and apply_state
    // would hardly be exercised.
    EXPECT_GT(applied, 1000);
}

// The copies an image gets when it is listed answer every lookup as the image's own table does, at every function
// start, just before it and in its middle, and hold every FDE they name.
TEST(DwarfRealBinary, CopiedTablesOfTheCLibraryFindTheSameEntriesAsTheTask) {
    rdcrash_async_image_list list;
    ASSERT_EQ(rdcrash_nasync_image_list_init(&list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
    rdcrash_nasync_image_list_sync_loaded(&list);
    // Held until the last use of the image, since the loop reads its copied tables throughout.
    rdcrash_async_image_list_set_reading(&list, true);
    const rdcrash_async_image* libc =
        rdcrash_async_image_containing_address(&list, reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version));
    ASSERT_NE(libc, nullptr);
    ASSERT_TRUE(libc->frames.ready);
    const rdcrash_async_elf& elf = libc->elf;
    const rdcrash_async_byteorder* order = rdcrash_async_byteorder_little_endian();
    // The table: 12 header bytes, then pairs of 32-bit offsets from the header (pc start, FDE).
    const auto* table = reinterpret_cast<const std::int32_t*>(elf.eh_frame_hdr_address + 12);
    // The entry count sits at byte 8, after four bytes of version and encodings and the 4-byte
    // pointer to .eh_frame.
    const std::uint64_t count = *reinterpret_cast<const std::uint32_t*>(elf.eh_frame_hdr_address + 8);
    ASSERT_GT(count, 1000U);
    int compared = 0;
    for (std::uint64_t index = 0; index < count; index++) {
        // The offsets are signed because code may lie below the header: a header at 0x5000 and an
        // entry of -0x3000 give 0x2000. Even indices are pc starts, odd ones the FDEs.
        const std::uint64_t start = elf.eh_frame_hdr_address + static_cast<std::int64_t>(table[2 * index]);
        for (const std::uint64_t pc : {start - 1, start, start + 7}) {
            std::uint64_t fromTask = 0;
            std::uint64_t fromCopy = 0;
            const rdcrash_error_t taskError = rdcrash_async_dwarf_eh_frame_hdr_find_fde<std::uint64_t>(
                rdcrash_async_task_self(), elf.eh_frame_hdr_address, elf.eh_frame_hdr_size, order, pc, &fromTask);
            // The error codes must agree too, so a pc that the task's table does not cover must
            // fail in the same way in the copy.
            ASSERT_EQ(rdcrash_async_dwarf_eh_frame_hdr_find_fde_in_copy<std::uint64_t>(&libc->frames.hdr, order, pc,
                                                                                       &fromCopy),
                      taskError);
            ASSERT_EQ(fromCopy, fromTask) << std::hex << pc;
            if (taskError == RDCRASH_ERR_NONE) {
                // Eight bytes cover the length and identifier fields at the start of the entry.
                ASSERT_TRUE(rdcrash_async_mobject_contains(&libc->frames.entries, fromCopy, 8)) << std::hex << pc;
                compared++;
            }
        }
    }
    // Only successful lookups are counted, so two lookups that merely fail alike cannot satisfy
    // the test.
    EXPECT_GT(compared, 3000);
    rdcrash_async_image_list_set_reading(&list, false);
    rdcrash_nasync_image_list_free(&list);
}

} // namespace

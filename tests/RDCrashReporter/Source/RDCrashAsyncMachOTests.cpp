/*
 * Checks the Mach-O reader against independent answers: what llvm-otool and llvm-nm print for the
 * same fixture files. A fixture is loaded into this process, an image is initialised from its
 * header address, and addresses from the tools are shifted by the load slide before they are
 * compared. Other tests edit the loaded bytes, build tiny images by hand or scatter random damage,
 * to pin down tie-breaking, unterminated names, byte order and refusals. An image that initialised
 * successfully is freed by the test; one that was refused is not.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncMachOSymbols.h"

#include "Support/CrashTestSupport.h"
#include "Support/MachOFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace {

const char* const kFixtures[] = {"symbols-arm64", "symbols-x86_64", "symbols-arm64_32", "metadata-arm64",
                                 "metadata-x86_64-stripped", "metadata-arm64_32-stripped"};

// One section as the tool prints it. The address is the link-time one, so the slide must be added
// before it is compared with a loaded image.
struct OtoolSection {
    std::string segment;
    std::string section;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

struct OtoolListing {
    std::uint32_t cpuType = 0;
    std::vector<std::string> commands;
    std::vector<OtoolSection> sections;
};

// Reads the tool's text line by line, looking at just the first two words. A non-empty section
// name marks that the lines belong to a section, which is stored once its size line arrives. A
// failed run is reported through EXPECT, so parsing still goes on with whatever was printed.
OtoolListing otoolListing(const std::string& fixture) {
    const ProcessOutput output =
        runProgram({"llvm-otool-14", "-h", "-l", machOFixturePath(fixture).string()}, "");
    EXPECT_EQ(output.exitCode, 0) << output.standardError;
    OtoolListing listing;
    std::istringstream lines(output.standardOutput);
    std::string line;
    OtoolSection section;
    bool headerValues = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        words >> key >> value;
        if (key == "magic") {
            // The line with the column titles starts with "magic"; the numbers are on the next
            // one. There the first word is the magic itself and the second the CPU type in
            // decimal, for example 16777228 for 0x0100000C.
            headerValues = true;
        } else if (headerValues) {
            listing.cpuType = static_cast<std::uint32_t>(std::stoul(value));
            headerValues = false;
        } else if (key == "cmd") {
            listing.commands.push_back(value);
        } else if (key == "sectname") {
            section = OtoolSection{};
            section.section = value;
        } else if (key == "segname" && !section.section.empty() && section.segment.empty()) {
            // A segment command prints its own segname before any of its sections, while the
            // section name is still empty, so that line is passed over. The first segname after a
            // sectname is the one that belongs to the section.
            section.segment = value;
        } else if (key == "addr" && !section.section.empty()) {
            section.address = std::stoull(value, nullptr, 16);
        } else if (key == "size" && !section.section.empty()) {
            // The size comes after the address and completes the entry. Clearing the section
            // afterwards keeps later addr or size lines of other commands from being taken for
            // section fields.
            section.size = std::stoull(value, nullptr, 16);
            listing.sections.push_back(section);
            section = OtoolSection{};
        }
    }
    return listing;
}

// Turns a printed command name into its number. Names not in the table give 0, which the caller
// takes as "do not compare", so a fixture with another command still passes on the count alone.
std::uint32_t commandNumber(const std::string& name) {
    static const std::map<std::string, std::uint32_t> numbers = {
        {"LC_SEGMENT_64", 0x19}, {"LC_SYMTAB", 0x2}, {"LC_DYSYMTAB", 0xB}, {"LC_LOAD_DYLINKER", 0xE},
        {"LC_UUID", 0x1B}, {"LC_BUILD_VERSION", 0x32}, {"LC_MAIN", 0x80000028}, {"LC_FUNCTION_STARTS", 0x26},
        {"LC_DATA_IN_CODE", 0x29}, {"LC_CODE_SIGNATURE", 0x1D}, {"LC_DYLD_INFO_ONLY", 0x80000022},
        {"LC_SOURCE_VERSION", 0x2A}, {"LC_DYLD_EXPORTS_TRIE", 0x80000033}, {"LC_DYLD_CHAINED_FIXUPS", 0x80000034},
    };
    const auto found = numbers.find(name);
    return found == numbers.end() ? 0 : found->second;
}

TEST(AsyncMachO, HeaderCommandsAndSectionsMatchOtool) {
    for (const char* fixture : kFixtures) {
        SCOPED_TRACE(fixture);
        const OtoolListing listing = otoolListing(fixture);
        LoadedMachO loaded(fixture, LoadedMachO::Placement::Anywhere);
        ASSERT_TRUE(loaded.loaded());
        rdcrash_async_macho image{};
        ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), fixture, loaded.header()),
                  RDCRASH_ERR_NONE);
        EXPECT_STREQ(image.name, fixture);
        // The pointers are compared, not the contents: the image must refer to the shared direct
        // table itself.
        EXPECT_EQ(rdcrash_async_macho_byteorder(&image), &rdcrash_async_byteorder_direct);
        // The 64-bit header has one more 4-byte field than the 32-bit one. The arm64_32 fixtures
        // exercise the 28-byte case.
        EXPECT_EQ(rdcrash_async_macho_header_size(&image), image.m64 ? 32U : 28U);
        EXPECT_EQ(rdcrash_async_macho_cpu_type(&image), listing.cpuType);
        EXPECT_EQ(image.vmaddr_slide, loaded.slide());

        // A null pointer starts the walk, and the command just returned is handed back to get the
        // next one, until null ends it.
        std::vector<std::uint32_t> walked;
        for (const void* command = rdcrash_async_macho_next_command(&image, nullptr); command != nullptr;
             command = rdcrash_async_macho_next_command(&image, command)) {
            std::uint32_t type = 0;
            std::memcpy(&type, command, sizeof type);
            walked.push_back(type);
        }
        // This has to stop the test on a mismatch, because the loop below uses the same index for
        // both lists.
        ASSERT_EQ(walked.size(), listing.commands.size());
        EXPECT_EQ(walked.size(), image.ncmds);
        for (std::size_t index = 0; index < walked.size(); index++) {
            if (commandNumber(listing.commands[index]) != 0) {
                EXPECT_EQ(walked[index], commandNumber(listing.commands[index])) << listing.commands[index];
            }
        }

        for (const OtoolSection& section : listing.sections) {
            SCOPED_TRACE(section.segment + "," + section.section);
            rdcrash_async_mobject mapped{};
            ASSERT_EQ(rdcrash_async_macho_map_section(&image, section.segment.c_str(), section.section.c_str(),
                                                      &mapped),
                      RDCRASH_ERR_NONE);
            // The mapped section is addressed by where it lies in this process: link-time address
            // plus slide.
            EXPECT_EQ(rdcrash_async_mobject_base_address(&mapped), section.address + loaded.slide());
            EXPECT_EQ(rdcrash_async_mobject_length(&mapped), section.size);
            rdcrash_async_mobject_free(&mapped);
        }
        rdcrash_async_mobject missing{};
        // Segment and section must both match: a known segment with an unknown section is not
        // found, nor is a known section name under an unknown segment.
        EXPECT_EQ(rdcrash_async_macho_map_section(&image, "__TEXT", "__nothing", &missing), RDCRASH_ERR_NOT_FOUND);
        EXPECT_EQ(rdcrash_async_macho_map_section(&image, "__NOTHING", "__text", &missing), RDCRASH_ERR_NOT_FOUND);

        rdcrash_async_macho_mapped_segment_t linkedit{};
        ASSERT_EQ(rdcrash_async_macho_map_segment(&image, "__LINKEDIT", &linkedit), RDCRASH_ERR_NONE);
        EXPECT_GT(linkedit.filesize, 0U);
        rdcrash_async_macho_mapped_segment_free(&linkedit);

        // The range is half open: the header address belongs to the image, header plus text_size
        // no longer does.
        EXPECT_TRUE(rdcrash_async_macho_contains_address(&image, loaded.header()));
        EXPECT_TRUE(rdcrash_async_macho_contains_address(&image, loaded.header() + image.text_size - 1));
        EXPECT_FALSE(rdcrash_async_macho_contains_address(&image, loaded.header() + image.text_size));
        EXPECT_FALSE(rdcrash_async_macho_contains_address(&image, loaded.header() - 1));
        rdcrash_nasync_macho_free(&image);
    }
}

// What the lookup callback reported. The call count lets a test tell "reported once" from "not
// called at all", which the other two fields could not show.
struct Found {
    std::uint64_t start = 0;
    std::string name;
    int calls = 0;
};

void recordSymbol(std::uint64_t address, const char* name, void* context) {
    auto* found = static_cast<Found*>(context);
    found->start = address;
    // Assigning to a std::string copies the text, so the test can compare it after the lookup has
    // returned.
    found->name = name;
    found->calls++;
}

// The symbol the lookup must report, worked out from llvm-nm's table-order listing: external entries first (the
// first of equal values wins), then local ones only when strictly greater.
const NmSymbol* expectedSymbol(const std::vector<NmSymbol>& symbols, std::uint64_t unslid) {
    const NmSymbol* best = nullptr;
    for (const bool external : {true, false}) {
        for (const NmSymbol& symbol : symbols) {
            if (symbol.external != external || symbol.value > unslid) {
                continue;
            }
            // The strict comparison makes the earlier entry win a tie. With externals A and B and
            // a local C all at 0x10, A is kept; a local D at 0x14 replaces A for an address of
            // 0x15, but is skipped for 0x12. The result points into the vector passed in, and is
            // null when no symbol lies at or below the address.
            if (best == nullptr || symbol.value > best->value) {
                best = &symbol;
            }
        }
    }
    return best;
}

TEST(AsyncMachO, SymbolLookupsAgreeWithNmAtAnySlide) {
    for (const char* fixture : {"symbols-arm64", "symbols-x86_64", "symbols-arm64_32", "metadata-x86_64"}) {
        for (const auto placement : {LoadedMachO::Placement::OwnAddress, LoadedMachO::Placement::Anywhere}) {
            SCOPED_TRACE(fixture);
            const std::vector<NmSymbol> symbols = nmSymbols(machOFixturePath(fixture));
            LoadedMachO loaded(fixture, placement);
            ASSERT_TRUE(loaded.loaded());
            rdcrash_async_macho image{};
            ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), fixture, loaded.header()),
                      RDCRASH_ERR_NONE);
            for (const NmSymbol& symbol : symbols) {
                // Offset 0 checks that a symbol's own start counts as inside it. Offsets 1 and 3
                // may already reach the next symbol, so the expected answer is worked out anew for
                // each; it cannot be null, since the symbol itself qualifies.
                for (const std::uint64_t offset : {0, 1, 3}) {
                    const NmSymbol* expected = expectedSymbol(symbols, symbol.value + offset);
                    Found found;
                    ASSERT_EQ(rdcrash_async_macho_find_symbol_by_pc(&image, symbol.value + offset + loaded.slide(),
                                                                    recordSymbol, &found),
                              RDCRASH_ERR_NONE);
                    EXPECT_EQ(found.calls, 1);
                    EXPECT_EQ(found.name, expected->name);
                    EXPECT_EQ(found.start, expected->value + loaded.slide());
                }
                // This relies on names being unique within a fixture: of two symbols sharing a
                // name but not a value, one would fail here.
                std::uint64_t address = 0;
                ASSERT_EQ(rdcrash_async_macho_find_symbol_by_name(&image, symbol.name.c_str(), &address),
                          RDCRASH_ERR_NONE);
                EXPECT_EQ(address, symbol.value + loaded.slide());
            }
            // One byte before the header lies below the symbols, so the lookup must fail without
            // running the callback.
            Found below;
            EXPECT_EQ(rdcrash_async_macho_find_symbol_by_pc(&image, loaded.header() - 1, recordSymbol, &below),
                      RDCRASH_ERR_NOT_FOUND);
            EXPECT_EQ(below.calls, 0);
            std::uint64_t unused = 0;
            EXPECT_EQ(rdcrash_async_macho_find_symbol_by_name(&image, "_no_such_symbol", &unused),
                      RDCRASH_ERR_NOT_FOUND);
            rdcrash_nasync_macho_free(&image);
        }
    }
}

TEST(AsyncMachO, EqualExternalValuesReportTheEarlierEntryAndLocalsDoNotReplaceIt) {
    LoadedMachO loaded("symbols-arm64", LoadedMachO::Placement::Anywhere);
    ASSERT_TRUE(loaded.loaded());
    rdcrash_async_macho image{};
    ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "symbols", loaded.header()),
              RDCRASH_ERR_NONE);
    // Looking up the second twin by name gives the address both share. Looking that address up
    // again must name the first twin, which comes earlier in the table.
    std::uint64_t twin = 0;
    ASSERT_EQ(rdcrash_async_macho_find_symbol_by_name(&image, "_twin_second", &twin), RDCRASH_ERR_NONE);
    Found found;
    ASSERT_EQ(rdcrash_async_macho_find_symbol_by_pc(&image, twin, recordSymbol, &found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found.name, "_twin_first");

    // A local entry moved onto an external one's value does not replace it.
    rdcrash_async_macho_symtab_reader reader;
    ASSERT_EQ(rdcrash_async_macho_symtab_reader_init(&reader, &image), RDCRASH_ERR_NONE);
    // With exactly one local entry, the start of the local table is the entry to edit.
    ASSERT_EQ(reader.nsyms_local, 1U);
    // The reader's pointers lead into its copy of __LINKEDIT, but the edit has to reach the loaded
    // image. Taking off the copy's start and adding the task's start converts them: with a copy at
    // 0x5000 of memory at 0x9000, an entry at 0x5040 becomes 0x9040.
    const auto localEntry = reinterpret_cast<std::uintptr_t>(reader.symtab_local) - reader.linkedit.mobj.address
                            + reader.linkedit.mobj.task_address;
    rdcrash_async_macho_symtab_reader_free(&reader);
    std::uint64_t visible = 0;
    ASSERT_EQ(rdcrash_async_macho_find_symbol_by_name(&image, "_visible_function", &visible), RDCRASH_ERR_NONE);
    // The symbol table stores link-time values, so the slide is taken off before the value is
    // written.
    const std::uint64_t unslid = visible - loaded.slide();
    // In a 64-bit symbol entry the value follows 8 bytes of string index, type, section and
    // description.
    std::memcpy(reinterpret_cast<void*>(localEntry + 8), &unslid, sizeof unslid);
    ASSERT_EQ(rdcrash_async_macho_find_symbol_by_pc(&image, visible + 2, recordSymbol, &found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found.name, "_visible_function");
    rdcrash_nasync_macho_free(&image);
}

TEST(AsyncMachO, NameRunningToTheEndOfLinkeditIsNotAccepted) {
    LoadedMachO loaded("symbols-x86_64", LoadedMachO::Placement::Anywhere);
    ASSERT_TRUE(loaded.loaded());
    rdcrash_async_macho image{};
    ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "symbols", loaded.header()),
              RDCRASH_ERR_NONE);
    // The address has to be fetched before the string table is overwritten, as no name can be
    // matched afterwards.
    std::uint64_t main = 0;
    ASSERT_EQ(rdcrash_async_macho_find_symbol_by_name(&image, "_main", &main), RDCRASH_ERR_NONE);
    rdcrash_async_macho_symtab_reader reader;
    ASSERT_EQ(rdcrash_async_macho_symtab_reader_init(&reader, &image), RDCRASH_ERR_NONE);
    // Converts the string table pointer from the reader's copy to the loaded image. This and the
    // segment's end are worked out before the reader is freed, since both depend on its fields.
    auto* strings = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(reader.string_table)
                                                    - reader.linkedit.mobj.address + reader.linkedit.mobj.task_address);
    const std::uint64_t linkeditEnd = reader.linkedit.mobj.task_address + reader.linkedit.mobj.length;
    rdcrash_async_macho_symtab_reader_free(&reader);
    // Every byte from the string table to the segment's end stops being a NUL.
    std::memset(strings, 'x', linkeditEnd - reinterpret_cast<std::uintptr_t>(strings));
    Found found;
    // The address still matches a symbol, but its name has no NUL before the mapped segment ends.
    // The lookup must report an error rather than hand an unterminated name to the callback.
    EXPECT_EQ(rdcrash_async_macho_find_symbol_by_pc(&image, main, recordSymbol, &found), RDCRASH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(found.calls, 0);
    rdcrash_nasync_macho_free(&image);
}

// A minimal 64-bit image: one 8-byte command of `firstCommandSize`, then a __TEXT segment command.
std::vector<std::uint8_t> syntheticImage(bool swapped, std::uint32_t magic, std::uint32_t firstCommandSize) {
    // A 32-byte header, the 8-byte first command and a 72-byte segment command without sections:
    // 112 bytes in all.
    std::vector<std::uint8_t> bytes(32 + 8 + 72, 0);
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        value = swapped ? __builtin_bswap32(value) : value;
        std::memcpy(bytes.data() + at, &value, 4);
    };
    auto put64 = [&](std::size_t at, std::uint64_t value) {
        value = swapped ? __builtin_bswap64(value) : value;
        std::memcpy(bytes.data() + at, &value, 8);
    };
    // The magic is stored as given, without the swap applied to the other fields, so the caller
    // must pass it as this host would read it: 0xCFFAEDFE for a swapped image.
    std::memcpy(bytes.data(), &magic, 4);
    put32(4, 0x0100000C);
    // Two commands taking 80 bytes together. The first starts at offset 32 and the segment command
    // at 40, which is where a reader arrives only if firstCommandSize is 8.
    put32(16, 2);
    put32(20, 8 + 72);
    put32(32, 0x2);
    put32(36, firstCommandSize);
    put32(40, 0x19);
    put32(44, 72);
    std::memcpy(bytes.data() + 48, "__TEXT", 6);
    // The segment's address and size lie 24 and 32 bytes into its command, after the type, the
    // size and the 16-byte name.
    put64(40 + 24, 0x100000000);
    put64(40 + 32, 0x4000);
    return bytes;
}

TEST(AsyncMachO, ByteOrderFollowsTheMagicAndBadHeadersLeaveNothingBehind) {
    const std::vector<std::uint8_t> swapped = syntheticImage(true, 0xCFFAEDFE, 8);
    rdcrash_async_macho image{};
    ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "swapped",
                                        reinterpret_cast<std::uintptr_t>(swapped.data())),
              RDCRASH_ERR_NONE);
    EXPECT_EQ(rdcrash_async_macho_byteorder(&image), &rdcrash_async_byteorder_swapped);
    EXPECT_EQ(rdcrash_async_macho_cpu_type(&image), 0x0100000CU);
    // These values come out right only if the 64-bit segment fields are swapped as well as the
    // header's 32-bit ones.
    EXPECT_EQ(image.text_vmaddr, 0x100000000U);
    EXPECT_EQ(image.text_size, 0x4000U);
    EXPECT_NE(rdcrash_async_macho_find_command(&image, RDCRASH_MACHO_LC_SYMTAB), nullptr);
    rdcrash_nasync_macho_free(&image);

    const std::vector<std::uint8_t> zero = syntheticImage(false, 0, 8);
    EXPECT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "zero",
                                        reinterpret_cast<std::uintptr_t>(zero.data())),
              RDCRASH_ERR_INVALID_ARGUMENT);
    // The same variable was initialised successfully before, so an empty name and mapping length
    // show that the refused call left no earlier or partial state to free.
    EXPECT_EQ(image.name, nullptr);
    EXPECT_EQ(image.load_cmds.mapping_length, 0U);

    // A command size of 4 ends the walk before the segment is reached.
    const std::vector<std::uint8_t> shortCommand = syntheticImage(false, 0xFEEDFACF, 4);
    // A load command begins with 4 bytes of type and 4 of size, so a size below 8 cannot be a
    // whole command. Without a __TEXT segment the image is refused.
    EXPECT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "short",
                                        reinterpret_cast<std::uintptr_t>(shortCommand.data())),
              RDCRASH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(image.load_cmds.mapping_length, 0U);
    // Address 8 cannot be read at all, which is reported differently from a header that is
    // readable but malformed.
    EXPECT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "unmapped", 8), RDCRASH_ERR_INTERNAL);
}

TEST(AsyncMachO, LazyStringsReadAcrossPagesAndRefuseTextsWithoutEnd) {
    LoadedMachO loaded("symbols-arm64", LoadedMachO::Placement::Anywhere);
    ASSERT_TRUE(loaded.loaded());
    rdcrash_async_macho image{};
    ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "symbols", loaded.header()),
              RDCRASH_ERR_NONE);
    // A text that starts near the end of a page and ends on the next one.
    const std::size_t page = rdcrash_async_page_size();
    // Three letters land on the first page and seven on the second, with the NUL right after them
    // at page + 7, hence the length of 10.
    std::memset(loaded.bytes() + page - 3, 'a', 10);
    loaded.bytes()[page + 7] = 0;
    rdcrash_async_macho_string text{};
    ASSERT_EQ(rdcrash_async_macho_string_init(&text, &image, loaded.header() + page - 3), RDCRASH_ERR_NONE);
    std::uint64_t length = 0;
    ASSERT_EQ(rdcrash_async_macho_string_get_length(&text, &length), RDCRASH_ERR_NONE);
    EXPECT_EQ(length, 10U);
    const char* pointer = nullptr;
    ASSERT_EQ(rdcrash_async_macho_string_get_pointer(&text, &pointer), RDCRASH_ERR_NONE);
    EXPECT_EQ(std::string(pointer), std::string(10, 'a'));
    rdcrash_async_macho_string_free(&text);

    // A text that fills a page followed by an unreadable one never ends.
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // The page holds no NUL, and the one after it stays reserved but unreadable, so no other
    // mapping can take its place and supply an end.
    std::memset(pages, 'z', page);
    mprotect(static_cast<std::uint8_t*>(pages) + page, page, PROT_NONE);
    rdcrash_async_macho_string endless{};
    rdcrash_async_macho_string_init(&endless, &image, reinterpret_cast<std::uintptr_t>(pages) + 16);
    // The pointer request comes after the length has already failed and must be refused too, not
    // answered with a partly read text. Freeing the string after such a failure is part of what is
    // exercised.
    EXPECT_EQ(rdcrash_async_macho_string_get_length(&endless, &length), RDCRASH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(rdcrash_async_macho_string_get_pointer(&endless, &pointer), RDCRASH_ERR_INVALID_ARGUMENT);
    rdcrash_async_macho_string_free(&endless);
    munmap(pages, 2 * page);
    rdcrash_nasync_macho_free(&image);
}

// Seeded damage to the fixtures' headers, load commands and __LINKEDIT: the reader refuses or reads garbage, but
// never touches memory outside what it mapped.
TEST(AsyncMachO, DamagedImagesNeverFault) {
    // A fixed seed gives the same sequence of damage on each run, so a failure can be repeated.
    // Adding a draw or reordering the fixtures changes all the damage that follows.
    std::mt19937 random(122);
    for (const char* fixture : kFixtures) {
        LoadedMachO loaded(fixture, LoadedMachO::Placement::Anywhere);
        ASSERT_TRUE(loaded.loaded());
        rdcrash_async_macho pristine{};
        ASSERT_EQ(rdcrash_nasync_macho_init(&pristine, rdcrash_async_task_self(), fixture, loaded.header()),
                  RDCRASH_ERR_NONE);
        rdcrash_async_macho_symtab_reader reader;
        ASSERT_EQ(rdcrash_async_macho_symtab_reader_init(&reader, &pristine), RDCRASH_ERR_NONE);
        // The extent of __LINKEDIT and of the load commands is measured on the undamaged image, as
        // offsets from the header, because the damaged headers could no longer tell where they
        // are.
        const std::size_t linkedit = reader.linkedit.mobj.task_address - loaded.header();
        const std::size_t linkeditSize = reader.linkedit.mobj.length;
        rdcrash_async_macho_symtab_reader_free(&reader);
        const std::size_t commandsEnd = pristine.header_size + pristine.load_cmds.length;
        rdcrash_nasync_macho_free(&pristine);

        for (int round = 0; round < 150; round++) {
            // Called before the new damage, so that a round starts from the fixture's bytes and
            // not from what the previous round left.
            loaded.restore();
            const int changes = 1 + static_cast<int>(random() % 6);
            for (int change = 0; change < changes; change++) {
                // Half of the changes go to the header and load commands and half to __LINKEDIT,
                // whatever their sizes, so a short command area is hit as often as a long symbol
                // table. Between one and six bytes change per round, and two changes may fall on
                // the same byte.
                const std::size_t at = random() % 2 == 0 ? random() % commandsEnd : linkedit + random() % linkeditSize;
                loaded.bytes()[at] = static_cast<std::uint8_t>(random());
            }
            rdcrash_async_macho image{};
            // Refusing a damaged image is an acceptable outcome and leaves nothing to free, so the
            // round simply ends.
            if (rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), fixture, loaded.header())
                != RDCRASH_ERR_NONE) {
                continue;
            }
            // Results are ignored from here on, as damage may lead to any answer. The test fails
            // by crashing if a lookup reads outside its mappings.
            Found found;
            (void)rdcrash_async_macho_find_symbol_by_pc(&image, loaded.header() + 0x400, recordSymbol, &found);
            std::uint64_t address = 0;
            (void)rdcrash_async_macho_find_symbol_by_name(&image, "_main", &address);
            rdcrash_async_mobject section{};
            // A section that was not mapped has nothing to release, so just the successful case is
            // freed.
            if (rdcrash_async_macho_map_section(&image, "__TEXT", "__unwind_info", &section) == RDCRASH_ERR_NONE) {
                rdcrash_async_mobject_free(&section);
            }
            rdcrash_nasync_macho_free(&image);
        }
    }
}

} // namespace

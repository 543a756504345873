/*
 * Checks the in-memory ELF reader against what the readelf tool prints for the same image.
 * readelfFacts turns that text into addresses as the file states them, and the tests add the load
 * bias before comparing them with the reader's fields and symbol lookups. The images are those the
 * loader has mapped into the test process, fixtures for other machines copied segment by segment
 * into a buffer, and vDSO copies with random damage. After a successful image init come the symbol
 * table's init, the lookups, the table's free and last the image's free.
 */
#include "RDCrashReporter/Source/Async/RDCrashAsyncElfSymbols.h"

#include "Support/CrashTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

// One mapped image: the address of its ELF header, the bias that turns the file's addresses into
// memory addresses, and the path under which readelf can open the same contents.
struct LoadedElf {
    std::string label;
    std::string file;
    std::uint64_t header = 0;
    std::uint64_t bias = 0;
};

struct Collected {
    std::vector<LoadedElf> images;
};

// Callback for dl_iterate_phdr that records one entry per image, taken from its first loadable
// segment. An image without such a segment is left out.
int collect(dl_phdr_info* info, std::size_t, void* context) {
    auto* collected = static_cast<Collected*>(context);
    for (ElfW(Half) index = 0; index < info->dlpi_phnum; index++) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type == PT_LOAD) {
            LoadedElf image;
            image.label = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // The address at which file offset 0 is mapped. For a program linked at 0x400000 and
            // not relocated, 0 + 0x400000 - 0 gives 0x400000 while the bias is 0, so header and
            // bias have to be kept apart.
            image.header = info->dlpi_addr + header.p_vaddr - header.p_offset;
            image.bias = info->dlpi_addr;
            collected->images.push_back(image);
            break;
        }
    }
    // Any other value would make dl_iterate_phdr stop after this image.
    return 0;
}

// The vDSO exists only in memory; readelf reads a copy of it written to a file.
std::string dumpVdso(std::uint64_t header) {
    // The kernel's map gives the vDSO's end, which the header address alone does not tell. An
    // empty path comes back when no line names it.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("[vdso]") == std::string::npos) {
            continue;
        }
        const std::uint64_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        // The text after the dash still holds the permissions and the rest of the line; the
        // conversion stops at the blank after the number.
        const std::uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        EXPECT_EQ(start, header);
        const std::string path = testing::TempDir() + "/vdso.so";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(start), static_cast<std::streamsize>(end - start));
        return path;
    }
    return {};
}

// The test program itself, the C library and the vDSO, as the loader lists them.
std::vector<LoadedElf> imagesUnderTest() {
    Collected collected;
    dl_iterate_phdr(collect, &collected);
    std::vector<LoadedElf> chosen;
    for (LoadedElf& image : collected.images) {
        // The loader reports the main program first. The comparison is by address, so the loop
        // variable has to be a reference into the vector and not a copy.
        if (&image == &collected.images.front()) {
            image.label = "executable";
            // readelf needs a real path here; /proc/self/exe itself would lead it to its own
            // binary.
            image.file = std::filesystem::read_symlink("/proc/self/exe");
        } else if (image.label.find("libc.so") != std::string::npos) {
            image.file = image.label;
        } else if (image.header == getauxval(AT_SYSINFO_EHDR)) {
            image.file = dumpVdso(image.header);
        } else {
            continue;
        }
        chosen.push_back(image);
    }
    return chosen;
}

// Splits at runs of white space, so readelf's column padding yields no empty fields. A blank line
// gives an empty vector, hence the size checks before a field is used.
std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> result;
    std::string word;
    while (stream >> word) {
        result.push_back(word);
    }
    return result;
}

// -W keeps each header and symbol on one line, which the parsing by field position depends on. A
// failing run is recorded as a test failure, and whatever was printed is still returned.
std::string readelf(const std::vector<std::string>& options, const std::string& file) {
    std::vector<std::string> arguments{"readelf", "-W"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(file);
    const ProcessOutput output = runProgram(arguments, "");
    EXPECT_EQ(output.exitCode, 0) << output.standardError;
    return output.standardOutput;
}

// The part of a segment in memory beyond filesz, up to memsz, has no bytes in the file and is zero
// when loaded.
struct LoadSegment {
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t filesz = 0;
    std::uint64_t memsz = 0;
};

// The addresses are those written in the file, without a load bias.
struct ReadelfFacts {
    std::vector<LoadSegment> loads;
    std::uint64_t ehFrameHdr = 0;
    std::uint64_t ehFrameHdrSize = 0;
    std::uint64_t textEnd = 0;
    std::string buildId;
    std::uint64_t symbolCount = 0;
    // Exported functions: start → names.
    std::map<std::uint64_t, std::set<std::string>> functions;
    // Every function of the file's tables, and of its detached debug file's: start → names, the aliases a full
    // table may name an exported function by.
    std::map<std::uint64_t, std::set<std::string>> aliases;
};

ReadelfFacts readelfFacts(const std::string& file) {
    ReadelfFacts facts;
    std::istringstream headers(readelf({"-l"}, file));
    std::string line;
    while (std::getline(headers, line)) {
        const std::vector<std::string> fields = words(line);
        // A program header line has at least eight fields: type, offset, virtual and physical
        // address, file size, memory size, flags and alignment. Asking for a hexadecimal second
        // field drops the headings and the section mapping below the table.
        if (fields.size() < 8 || fields[1].rfind("0x", 0) != 0) {
            continue;
        }
        const std::uint64_t vaddr = std::stoull(fields[2], nullptr, 16);
        const std::uint64_t memsz = std::stoull(fields[5], nullptr, 16);
        if (fields[0] == "LOAD") {
            facts.loads.push_back(LoadSegment{std::stoull(fields[1], nullptr, 16), vaddr,
                                              std::stoull(fields[4], nullptr, 16), memsz});
        }
        if (fields[0] == "GNU_EH_FRAME") {
            facts.ehFrameHdr = vaddr;
            facts.ehFrameHdrSize = memsz;
        }
        // The flags print as "R E", so an executable segment shows a separate E. With several such
        // segments the last one listed sets the end.
        if (fields[0] == "LOAD" && line.find(" E ") != std::string::npos) {
            facts.textEnd = vaddr + memsz;
        }
    }
    std::istringstream notes(readelf({"-n"}, file));
    while (std::getline(notes, line)) {
        if (line.find("Build ID:") != std::string::npos) {
            facts.buildId = words(line).back();
        }
    }
    std::istringstream symbols(readelf({"--dyn-syms"}, file));
    while (std::getline(symbols, line)) {
        const std::vector<std::string> fields = words(line);
        if (line.find("Symbol table '.dynsym' contains") != std::string::npos) {
            // The words are "Symbol", "table", "'.dynsym'", "contains" and then the number, so the
            // count is the fifth field.
            facts.symbolCount = std::stoull(fields[4]);
        } else if (fields.size() >= 8 && (fields[3] == "FUNC" || fields[3] == "IFUNC") && fields[6] != "UND") {
            // The fields are number, value, size, type, binding, visibility, section and name. A
            // versioned name such as memcpy@@GLIBC_2.14 is cut at the first "@"; without one, find
            // returns npos and the whole name stays.
            facts.functions[std::stoull(fields[1], nullptr, 16)].insert(fields[7].substr(0, fields[7].find('@')));
        }
    }
    // Detached debug files are filed by build ID: the first two hex digits name the directory and
    // the others the file. An ID too short to split gives an empty path, which the loop skips.
    const std::string debugFile = facts.buildId.size() < 2 ? "" : "/usr/lib/debug/.build-id/" +
                                  facts.buildId.substr(0, 2) + "/" + facts.buildId.substr(2) + ".debug";
    for (const std::string& table : {file, debugFile}) {
        if (table.empty() || !std::filesystem::exists(table)) {
            continue;
        }
        // -s lists the dynamic symbols as well as the full table, so each address in functions
        // also appears in aliases. The lookup with at() in the first test relies on that.
        std::istringstream all(readelf({"-s"}, table));
        while (std::getline(all, line)) {
            const std::vector<std::string> fields = words(line);
            if (fields.size() >= 8 && (fields[3] == "FUNC" || fields[3] == "IFUNC") && fields[6] != "UND") {
                facts.aliases[std::stoull(fields[1], nullptr, 16)].insert(fields[7].substr(0, fields[7].find('@')));
            }
        }
    }
    return facts;
}

// Writes lower-case digits, two per byte, to match the way readelf prints a build ID.
std::string hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    // Two digits and the terminating zero.
    char digits[3];
    for (std::size_t index = 0; index < count; index++) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[index]);
        text += digits;
    }
    return text;
}

struct FoundSymbol {
    std::uint64_t start = 0;
    std::string name;
};

// Callback for the symbol lookup. The name is copied into a string, so the test does not depend on
// how long the reader's pointer stays valid.
void recordSymbol(std::uint64_t address, const char* name, void* context) {
    auto* found = static_cast<FoundSymbol*>(context);
    found->start = address;
    found->name = name;
}

TEST(AsyncElf, LoadedImagesReadAsReadelfListsThem) {
    const std::vector<LoadedElf> images = imagesUnderTest();
    // Exactly the executable, the C library and the vDSO; if one were not found, its checks would
    // otherwise drop out unnoticed.
    ASSERT_EQ(images.size(), 3U);
    for (const LoadedElf& loaded : images) {
        SCOPED_TRACE(loaded.label);
        const ReadelfFacts facts = readelfFacts(loaded.file);
        rdcrash_async_elf image{};
        ASSERT_EQ(rdcrash_nasync_elf_init(&image, rdcrash_async_task_self(), loaded.label.c_str(), loaded.header),
                  RDCRASH_ERR_NONE);
        EXPECT_EQ(image.bias, loaded.bias);
        EXPECT_EQ(rdcrash_async_elf_cpu_type(&image), sizeof(void*) == 8 && image.machine == 62 ? 0x01000007U
                                                                                                 : 0x0100000CU);
        EXPECT_EQ(image.eh_frame_hdr_address, facts.ehFrameHdr + loaded.bias);
        EXPECT_EQ(image.eh_frame_hdr_size, facts.ehFrameHdrSize);
        EXPECT_TRUE(rdcrash_async_elf_contains_address(&image, loaded.header));
        // The range runs from the header to the end of the executable segment, and the end is
        // exclusive: its last byte is inside, the address after it is not.
        EXPECT_TRUE(rdcrash_async_elf_contains_address(&image, facts.textEnd + loaded.bias - 1));
        EXPECT_FALSE(rdcrash_async_elf_contains_address(&image, facts.textEnd + loaded.bias));
        EXPECT_FALSE(rdcrash_async_elf_contains_address(&image, loaded.header - 1));
        ASSERT_FALSE(facts.buildId.empty());
        ASSERT_TRUE(image.has_uuid);
        // The reader keeps the first 16 bytes of the build ID, that is 32 hex digits; of a 20-byte
        // ID with 40 digits the last eight are left out of the comparison.
        EXPECT_EQ(hex(image.uuid, 16), facts.buildId.substr(0, 32));
        EXPECT_EQ(image.symbol_count, facts.symbolCount);

        rdcrash_async_mobject header{};
        ASSERT_EQ(rdcrash_async_elf_map_eh_frame_hdr(&image, &header), RDCRASH_ERR_NONE);
        std::uint8_t version = 0;
        // The first byte of .eh_frame_hdr is its version, which is 1, so this shows that the
        // mapping starts at the right address.
        EXPECT_EQ(rdcrash_async_mobject_read_uint8(&header, image.eh_frame_hdr_address, 0, &version), RDCRASH_ERR_NONE);
        EXPECT_EQ(version, 1);
        rdcrash_async_mobject_free(&header);

        // Every exported function is found from its first byte (some are a single byte), named by one of the names
        // readelf lists there.
        rdcrash_async_elf_symbols symbols{};
        rdcrash_nasync_elf_symbols_init(&symbols, &image);
        for (const auto& [start, names] : facts.functions) {
            FoundSymbol found;
            const std::uint64_t inside = start + loaded.bias;
            ASSERT_EQ(rdcrash_async_elf_symbols_find(&symbols, inside, recordSymbol, &found), RDCRASH_ERR_NONE);
            EXPECT_EQ(found.start, start + loaded.bias);
            // Several names can share one address and the reader may report any of them, so the
            // name is looked up among the aliases and not only among the exported names.
            EXPECT_EQ(facts.aliases.at(start).count(found.name), 1U) << found.name << " for " << *names.begin();
        }
        if (symbols.count != 0) {
            FoundSymbol found;
            // The table's starts carry no bias, so it is added here. One byte below the first
            // entry there is no function that could match, and the lookup must not fall back to
            // the nearest one.
            EXPECT_EQ(rdcrash_async_elf_symbols_find(&symbols, symbols.symbols[0].start + loaded.bias - 1, recordSymbol,
                                                     &found),
                      RDCRASH_ERR_NOT_FOUND);
        }
        rdcrash_nasync_elf_symbols_free(&symbols);
        rdcrash_nasync_elf_free(&image);
    }
}

// A fixture laid out as the loader would: each loadable segment at its address relative to the first.
class LoadedElfFixture {
public:
    // Takes the file apart as a loader would, but only to be read, never run, so the fixture's
    // machine need not match the host.
    explicit LoadedElfFixture(const ReadelfFacts& facts, const std::string& path) {
        std::ifstream stream(path, std::ios::binary);
        const std::vector<char> file((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        // The size has to be known before anything is copied: the buffer is allocated once, and
        // header() hands out its address.
        for (const LoadSegment& load : facts.loads) {
            m_size = std::max<std::size_t>(m_size, load.vaddr + load.memsz);
        }
        // The zero fill stands for the part of each segment that has no bytes in the file.
        m_bytes.assign(m_size, 0);
        for (const LoadSegment& load : facts.loads) {
            std::memcpy(m_bytes.data() + load.vaddr, file.data() + load.offset, load.filesz);
        }
    }
    std::uint64_t header() const { return reinterpret_cast<std::uintptr_t>(m_bytes.data()); }

private:
    std::size_t m_size = 0;
    std::vector<std::uint8_t> m_bytes;
};

// Takes the reader through the 32-bit layout and the big-endian byte order, which the images
// loaded in this process do not cover.
TEST(AsyncElf, ImagesOfOtherWidthsAndByteOrdersReadAsReadelfListsThem) {
    struct Case {
        const char* file;
        bool is64;
        bool bigEndian;
        std::uint16_t machine;
    };
    for (const Case& fixture : {Case{"exported-i686.so", false, false, 3}, Case{"exported-s390x.so", true, true, 22}}) {
        SCOPED_TRACE(fixture.file);
        const std::string path = (crashTestDataDirectory() / "Fixtures/Elf" / fixture.file).string();
        const ReadelfFacts facts = readelfFacts(path);
        // Without a segment the fixture's buffer would be empty and its header address of no use.
        ASSERT_FALSE(facts.loads.empty());
        const LoadedElfFixture loaded(facts, path);
        rdcrash_async_elf image{};
        ASSERT_EQ(rdcrash_nasync_elf_init(&image, rdcrash_async_task_self(), fixture.file, loaded.header()),
                  RDCRASH_ERR_NONE);
        EXPECT_EQ(image.is64, fixture.is64);
        EXPECT_EQ(image.byteorder, fixture.bigEndian ? &rdcrash_async_byteorder_swapped : &rdcrash_async_byteorder_direct);
        EXPECT_EQ(image.machine, fixture.machine);
        // A CPU type of 0 is the answer for a machine the reader has no type for; the image is
        // still read.
        EXPECT_EQ(rdcrash_async_elf_cpu_type(&image), 0U);
        // The buffer starts at the file's address 0, so here the bias equals the header address.
        EXPECT_EQ(image.bias, loaded.header());
        EXPECT_EQ(image.text_end, facts.textEnd + loaded.header());
        EXPECT_EQ(image.eh_frame_hdr_address, facts.ehFrameHdr + loaded.header());
        ASSERT_TRUE(image.has_uuid);
        EXPECT_EQ(hex(image.uuid, 16), facts.buildId.substr(0, 32));
        EXPECT_EQ(image.symbol_count, facts.symbolCount);
        ASSERT_EQ(facts.functions.size(), 2U);
        rdcrash_async_elf_symbols symbols{};
        rdcrash_nasync_elf_symbols_init(&symbols, &image);
        for (const auto& [start, names] : facts.functions) {
            FoundSymbol found;
            // The address is two bytes into the function, so the lookup has to find the function
            // around it and report its start.
            ASSERT_EQ(rdcrash_async_elf_symbols_find(&symbols, start + loaded.header() + 2, recordSymbol, &found),
                      RDCRASH_ERR_NONE);
            EXPECT_EQ(found.start, start + loaded.header());
            EXPECT_EQ(names.count(found.name), 1U) << found.name;
        }
        rdcrash_nasync_elf_symbols_free(&symbols);
        rdcrash_nasync_elf_free(&image);
    }
}

TEST(AsyncElf, NonElfHeadersAreRefused) {
    // The array has the size of a full 64-bit ELF header, so the refusal comes from the contents
    // and not from a failed read.
    const std::uint8_t notElf[64] = {'M', 'Z'};
    rdcrash_async_elf image{};
    EXPECT_EQ(rdcrash_nasync_elf_init(&image, rdcrash_async_task_self(), "x",
                                      reinterpret_cast<std::uintptr_t>(notElf)),
              RDCRASH_ERR_INVALID_ARGUMENT);
    // A refused image must not be left with a name set.
    EXPECT_EQ(image.name, nullptr);
    // Nothing is mapped at address 8, so the header cannot be read at all, which is reported apart
    // from a header that is not ELF.
    EXPECT_EQ(rdcrash_nasync_elf_init(&image, rdcrash_async_task_self(), "x", 8), RDCRASH_ERR_INTERNAL);
}

// Damaged copies of the vDSO, read in place: bad lengths, counts and offsets are refused, never followed.
TEST(AsyncElf, DamagedImagesNeverFault) {
    const auto* vdso = reinterpret_cast<const std::uint8_t*>(getauxval(AT_SYSINFO_EHDR));
    ASSERT_NE(vdso, nullptr);
    const std::size_t size = 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::vector<std::uint8_t> original(vdso, vdso + size);
    // The fixed seed yields the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(20);
    for (int round = 0; round < 400; round++) {
        std::vector<std::uint8_t> damaged = original;
        // One to eight bytes per round, so that many copies stay intact enough to get past the
        // init.
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int change = 0; change < changes; change++) {
            // Most damage goes to the headers and tables at the start, where the reader's structure lives.
            const std::size_t at = random() % 2 == 0 ? random() % 512 : random() % damaged.size();
            damaged[at] = static_cast<std::uint8_t>(random());
        }
        rdcrash_async_elf image{};
        const auto header = reinterpret_cast<std::uintptr_t>(damaged.data());
        // A refusal is a good outcome for a damaged image, and there is nothing more to check in
        // that round.
        if (rdcrash_nasync_elf_init(&image, rdcrash_async_task_self(), "damaged", header) != RDCRASH_ERR_NONE) {
            continue;
        }
        // The results below are not compared with anything, since damage may change them; the test
        // passes when the reads return without a fault.
        FoundSymbol found;
        rdcrash_async_elf_symbols symbols{};
        rdcrash_nasync_elf_symbols_init(&symbols, &image);
        (void)rdcrash_async_elf_symbols_find(&symbols, header + 0x400, recordSymbol, &found);
        rdcrash_nasync_elf_symbols_free(&symbols);
        rdcrash_async_mobject table{};
        // The mapping is freed only if it was made; damaged header fields may well make it fail.
        if (rdcrash_async_elf_map_eh_frame_hdr(&image, &table) == RDCRASH_ERR_NONE) {
            rdcrash_async_mobject_free(&table);
        }
        rdcrash_nasync_elf_free(&image);
    }
}

} // namespace

#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"
#include "RDCrashReporter/Source/Async/RDCrashAsyncElfFile.h"

#include "Support/CrashTestSupport.h"
#include "Support/MachOFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Named {
    std::uint64_t start = 0;
    std::string name;
};

void recordName(std::uint64_t address, const char* name, void* context) {
    auto* named = static_cast<Named*>(context);
    named->start = address;
    named->name = name;
}

// One fixture in an image list, looked up the way the report writer does.
class Symbolication : public ::testing::Test {
protected:
    void place(const std::string& fixture) {
        m_loaded = std::make_unique<LoadedMachO>(fixture, LoadedMachO::Placement::OwnAddress);
        ASSERT_TRUE(m_loaded->loaded());
        ASSERT_EQ(rdcrash_nasync_image_list_append(&m_list, m_loaded->header(), fixture.c_str()), RDCRASH_ERR_NONE);
    }
    void SetUp() override {
        ASSERT_EQ(rdcrash_nasync_image_list_init(&m_list, rdcrash_async_task_self()), RDCRASH_ERR_NONE);
        rdcrash_async_symbol_cache_init(&m_cache);
    }
    void TearDown() override {
        rdcrash_async_symbol_cache_free(&m_cache);
        rdcrash_nasync_image_list_free(&m_list);
    }

    rdcrash_error_t find(std::uint32_t strategy, std::uint64_t address, Named* named) {
        rdcrash_async_image_list_set_reading(&m_list, true);
        const rdcrash_async_image* image = rdcrash_async_image_containing_address(&m_list, address);
        const rdcrash_error_t result =
            image == nullptr ? RDCRASH_ERR_NOT_FOUND
                             : rdcrash_async_find_symbol(image, strategy, &m_cache, address, recordName, named);
        rdcrash_async_image_list_set_reading(&m_list, false);
        return result;
    }

    rdcrash_async_image_list m_list;
    rdcrash_async_objc_cache m_cache{};
    std::unique_ptr<LoadedMachO> m_loaded;
};

TEST_F(Symbolication, MetadataNamesMethodsTheStrippedSymbolTableDoesNot) {
    place("metadata-arm64-stripped");
    const std::uint64_t answer = fixtureSymbolValue("metadata-arm64", "-[RDFixtureRoot answer]");
    const std::uint64_t extra = fixtureSymbolValue("metadata-arm64", "+[RDFixtureRoot(Extras) extraClassWork]");
    const std::uint64_t main = fixtureSymbolValue("metadata-arm64", "_main");

    Named named;
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_ALL, answer + 2, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name, "-[RDFixtureRoot answer]");
    EXPECT_EQ(named.start, answer);
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_ALL, extra, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name, "+[RDFixtureRoot extraClassWork]");
    // Past the last method, the symbol table's entry starts later than any method and wins.
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_ALL, main + 2, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name, "_main");
    EXPECT_EQ(named.start, main);
    // The symbol table alone only knows the image's header symbol below the methods.
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE, answer + 2, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name, "__mh_execute_header");
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_OBJC, main + 2, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name.rfind("+[RDFixtureRoot ", 0), 0U) << named.name;
}

TEST_F(Symbolication, LongClassNamesAreCutTo255CharactersWithoutTheClosingBracket) {
    place("metadata-x86_64-stripped");
    const std::uint64_t answer = fixtureSymbolValue("metadata-x86_64", "-[RDFixtureRoot answer]");
    const std::uint64_t readOnly = fixtureSymbolValue("metadata-x86_64", "__OBJC_CLASS_RO_$_RDFixtureRoot");
    static char longName[301];
    std::memset(longName, 'C', 300);
    const std::uint64_t nameAddress = reinterpret_cast<std::uintptr_t>(longName);
    std::memcpy(reinterpret_cast<void*>(readOnly + 24), &nameAddress, sizeof nameAddress);

    Named named;
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_OBJC, answer, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name.size(), 255U);
    EXPECT_EQ(named.name, "-[" + std::string(253, 'C'));
}

TEST_F(Symbolication, LongSymbolNamesAreCutTo255Characters) {
    // The arm64 image's __LINKEDIT has room after its string table (its code signature follows it).
    place("symbols-arm64");
    const std::uint64_t main = fixtureSymbolValue("symbols-arm64", "_main");
    rdcrash_async_image_list_set_reading(&m_list, true);
    const rdcrash_async_image* image = rdcrash_async_image_containing_address(&m_list, main);
    ASSERT_NE(image, nullptr);
    rdcrash_async_macho_symtab_reader reader;
    ASSERT_EQ(rdcrash_async_macho_symtab_reader_init(&reader, &image->macho), RDCRASH_ERR_NONE);
    rdcrash_async_image_list_set_reading(&m_list, false);
    // Overwrite _main's name in place with 300 characters, still ending inside __LINKEDIT.
    const char* local = nullptr;
    for (std::uint32_t index = 0; index < reader.nsyms && local == nullptr; index++) {
        const auto entry = rdcrash_async_macho_symtab_reader_read(&reader, reader.symtab, index);
        const char* name = rdcrash_async_macho_symtab_reader_symbol_name(&reader, entry.n_strx);
        if (name != nullptr && std::strcmp(name, "_main") == 0) {
            local = name;
        }
    }
    ASSERT_NE(local, nullptr);
    const std::uint64_t offset = reinterpret_cast<std::uintptr_t>(local) - reader.linkedit.mobj.address;
    ASSERT_LT(offset + 301, reader.linkedit.mobj.length);
    auto* name = reinterpret_cast<char*>(reader.linkedit.mobj.task_address + offset);
    rdcrash_async_macho_symtab_reader_free(&reader);
    std::memset(name, 'L', 300);
    name[300] = 0;

    Named named;
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE, main, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name, std::string(255, 'L'));
}

TEST_F(Symbolication, ImagesWithoutMetadataNameNothingByMetadata) {
    place("symbols-arm64");
    const std::uint64_t visible = fixtureSymbolValue("symbols-arm64", "_visible_function");
    Named named;
    EXPECT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_OBJC, visible, &named), RDCRASH_ERR_NOT_FOUND);
    EXPECT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_NONE, visible, &named), RDCRASH_ERR_NOT_FOUND);
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_ALL, visible + 1, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name, "_visible_function");

    // Loaded ELF images are named from their dynamic symbol table, and never from metadata.
    rdcrash_nasync_image_list_sync_loaded(&m_list);
    const auto libc = reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version);
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_ALL, libc + 1, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name, "gnu_get_libc_version");
    EXPECT_EQ(named.start, libc);
    EXPECT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_OBJC, libc + 1, &named), RDCRASH_ERR_NOT_FOUND);
}

// The functions readelf lists in one symbol table of a file (".symtab" or ".dynsym"): start -> size and names,
// versions cut off. Aliases share a start; the longest size is kept.
struct ElfFunction {
    std::uint64_t size = 0;
    std::set<std::string> names;
};
using ElfFunctions = std::map<std::uint64_t, ElfFunction>;

ElfFunctions readelfFunctions(const std::string& file, const std::string& table) {
    const ProcessOutput output = runProgram({"readelf", "-sW", file}, "");
    EXPECT_EQ(output.exitCode, 0) << output.standardError;
    ElfFunctions functions;
    std::istringstream lines(output.standardOutput);
    bool inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Symbol table '", 0) == 0) {
            inTable = line.find("'" + table + "'") != std::string::npos;
            continue;
        }
        std::istringstream fields(line);
        std::string number, value, size, type, bind, visibility, section, name;
        if (!inTable || !(fields >> number >> value >> size >> type >> bind >> visibility >> section >> name)
            || (type != "FUNC" && type != "IFUNC") || section == "UND") {
            continue;
        }
        ElfFunction& function = functions[std::stoull(value, nullptr, 16)];
        function.size = std::max<std::uint64_t>(function.size, std::stoull(size, nullptr, 0));
        // A report holds names of up to 255 characters.
        function.names.insert(name.substr(0, std::min<std::size_t>(name.find('@'), 255)));
    }
    return functions;
}

// True when some function of the table holds the image address; one without a size holds its first byte only.
bool covered(const ElfFunctions& functions, std::uint64_t address) {
    return std::any_of(functions.begin(), functions.upper_bound(address), [&](const auto& function) {
        return address - function.first < std::max<std::uint64_t>(function.second.size, 1);
    });
}

std::string hexBuildId(const std::string& file) {
    const ProcessOutput output = runProgram({"readelf", "-n", file}, "");
    const std::size_t at = output.standardOutput.find("Build ID: ");
    if (at == std::string::npos) {
        return "";
    }
    return output.standardOutput.substr(at + 10, output.standardOutput.find('\n', at) - at - 10);
}

struct LoadedElf {
    std::string wanted;
    std::string name;
    std::uint64_t bias = 0;
    bool found = false;
};

// The first loaded image whose name contains `wanted`; the program itself for an empty `wanted`.
LoadedElf loadedElf(const std::string& wanted) {
    LoadedElf loaded;
    loaded.wanted = wanted;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* context) {
            auto* loaded = static_cast<LoadedElf*>(context);
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const bool wanted = loaded->wanted.empty() ? name.empty() : name.find(loaded->wanted) != std::string::npos;
            if (!loaded->found && wanted) {
                loaded->name = name;
                loaded->bias = info->dlpi_addr;
                loaded->found = true;
            }
            return 0;
        },
        &loaded);
    EXPECT_TRUE(loaded.found) << wanted;
    return loaded;
}

// Loaded ELF images are named from the fullest table their files offer, and every name holds its address:
// - the program itself from the .symtab of its file, static functions included;
// - the C library from the .symtab of its detached debug file, found by its build identifier;
// - a library stripped of .symtab, with no debug file, from its dynamic table alone: its static functions get no
//   name rather than the name of the exported function before them.
// Every function is found from its last byte, and an address that no function of the table holds has no name.
TEST_F(Symbolication, ElfImagesAreNamedByTheFullestTableWithinEachFunctionsSize) {
    const std::string stripped = testing::TempDir() + "/stripped-plugin.so";
    ASSERT_EQ(runProgram({"objcopy", "--strip-all", TEST_PLUGIN_PATH, stripped}, "").exitCode, 0);
    void* plugin = dlopen(stripped.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    rdcrash_nasync_image_list_sync_loaded(&m_list);

    const std::string libcBuildId = hexBuildId(loadedElf("libc.so").name);
    const std::string libcDebugFile = "/usr/lib/debug/.build-id/" + libcBuildId.substr(0, 2) + "/" +
                                      libcBuildId.substr(2) + ".debug";
    struct Case {
        const char* label;
        std::string loadedAs;
        std::string truth;
        std::string truthTable;
        // Functions that must stay unnamed unless the truth holds them.
        std::string everything;
    };
    const std::string program = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<Case> cases = {
        {"program", "", program, ".symtab", program},
        {"stripped library", "stripped-plugin.so", stripped, ".dynsym", TEST_PLUGIN_PATH},
    };
    if (std::filesystem::exists(libcDebugFile)) {
        cases.push_back({"C library", "libc.so", libcDebugFile, ".symtab", libcDebugFile});
    } else {
        std::cout << "The C library's debug file " << libcDebugFile << " is missing (package libc6-dbg): its names "
                  << "are not checked\n";
    }
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        const ElfFunctions truth = readelfFunctions(testCase.truth, testCase.truthTable);
        const ElfFunctions everything = readelfFunctions(testCase.everything, ".symtab");
        ASSERT_FALSE(truth.empty());
        const std::uint64_t bias = loadedElf(testCase.loadedAs).bias;
        std::vector<std::string> wrong;
        int checked = 0;
        for (const auto& [start, function] : truth) {
            if (function.size == 0) {
                continue;
            }
            Named named;
            const std::uint64_t last = bias + start + function.size - 1;
            const rdcrash_error_t result = find(RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE, last, &named);
            checked++;
            if (result != RDCRASH_ERR_NONE || named.start != bias + start || function.names.count(named.name) == 0) {
                wrong.push_back("the end of " + *function.names.begin() + " named " + named.name + " + " +
                                std::to_string(last - named.start));
            }
        }
        EXPECT_GT(checked, 0);
        std::set<std::uint64_t> unnamed;
        for (const auto& [start, function] : everything) {
            if (function.size == 0) {
                continue;
            }
            for (const std::uint64_t address : {start + function.size - 1, start + function.size}) {
                if (!covered(truth, address)) {
                    unnamed.insert(address);
                }
            }
        }
        if (std::string(testCase.label) == "stripped library") {
            EXPECT_FALSE(unnamed.empty()) << "the library has a function only .symtab names";
        }
        for (const std::uint64_t address : unnamed) {
            Named named;
            if (find(RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE, bias + address, &named) != RDCRASH_ERR_NOT_FOUND) {
                wrong.push_back("an address no function holds named " + named.name + " + " +
                                std::to_string(bias + address - named.start));
            }
        }
        wrong.resize(std::min<std::size_t>(wrong.size(), 5));
        EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
    }
    dlclose(plugin);
}

// A copy of a 64-bit ELF file whose .symtab section header gives its entries the size `entrySize`.
void copyWithSymbolEntrySize(const std::string& from, const std::string& to, std::uint64_t entrySize) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::fstream file(to, std::ios::in | std::ios::out | std::ios::binary);
    std::uint64_t tableOffset = 0;
    std::uint16_t headerSize = 0;
    std::uint16_t count = 0;
    file.seekg(40).read(reinterpret_cast<char*>(&tableOffset), 8);
    file.seekg(58).read(reinterpret_cast<char*>(&headerSize), 2).read(reinterpret_cast<char*>(&count), 2);
    for (std::uint16_t index = 0; index < count; index++) {
        const std::uint64_t header = tableOffset + std::uint64_t{index} * headerSize;
        std::uint32_t type = 0;
        file.seekg(static_cast<std::streamoff>(header + 4)).read(reinterpret_cast<char*>(&type), 4);
        if (type == 2) {
            file.seekp(static_cast<std::streamoff>(header + 56)).write(reinterpret_cast<const char*>(&entrySize), 8);
        }
    }
    ASSERT_TRUE(file.good());
}

// A library's file is untrusted input: a .symtab whose entry size makes no sense (here one that wraps each step back
// to before the table) is refused whole, without reading outside it, and the library is named from its dynamic
// table alone.
TEST_F(Symbolication, ElfSymbolTablesWithADamagedEntrySizeGiveWayToTheDynamicTable) {
    const ElfFunctions full = readelfFunctions(TEST_PLUGIN_PATH, ".symtab");
    const ElfFunctions dynamic = readelfFunctions(TEST_PLUGIN_PATH, ".dynsym");
    const std::string damaged = testing::TempDir() + "/damaged-plugin.so";
    copyWithSymbolEntrySize(TEST_PLUGIN_PATH, damaged, ~std::uint64_t{0});
    void* plugin = dlopen(damaged.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    rdcrash_nasync_image_list_sync_loaded(&m_list);
    const std::uint64_t bias = loadedElf(damaged).bias;

    Named named;
    const auto answer = reinterpret_cast<std::uint64_t>(dlsym(plugin, "rdcrash_test_plugin_answer"));
    ASSERT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE, answer, &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named.name, "rdcrash_test_plugin_answer");
    for (const auto& [start, function] : full) {
        if (dynamic.count(start) == 0) {
            EXPECT_EQ(find(RDCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE, bias + start, &named), RDCRASH_ERR_NOT_FOUND)
                << *function.names.begin() << " named " << named.name;
        }
    }
    dlclose(plugin);
    rdcrash_nasync_image_list_sync_loaded(&m_list);
}

// The loader names the vDSO without a path ("linux-vdso.so.1"), so its file is looked for in the working directory:
// a pipe of that name there is passed over, not waited on for a writer, when the image's symbols are prepared.
TEST_F(Symbolication, APipeAtAnImagesNameIsNotWaitedOn) {
    const std::string directory = testing::TempDir() + "/pipe-at-vdso-name";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    ASSERT_EQ(mkfifo((directory + "/linux-vdso.so.1").c_str(), 0600), 0);
    const pid_t child = fork();
    if (child == 0) {
        // A wait on the pipe ends here, with SIGALRM.
        alarm(10);
        if (chdir(directory.c_str()) != 0) {
            _exit(2);
        }
        rdcrash_nasync_image_list_sync_loaded(&m_list);
        const auto vdso = static_cast<std::uint64_t>(getauxval(AT_SYSINFO_EHDR));
        rdcrash_async_image_list_set_reading(&m_list, true);
        const bool listed = rdcrash_async_image_containing_address(&m_list, vdso) != nullptr;
        rdcrash_async_image_list_set_reading(&m_list, false);
        _exit(vdso == 0 || listed ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::filesystem::remove_all(directory);
}

// A crash's reading of files is bounded as a whole, opens included (on a slow file system an open takes as long as a
// read): once the budget is spent, no file is opened at all.
TEST(CrashTimeSymbolFiles, NoFileIsOpenedOnceTheReadingBudgetIsSpent) {
    const std::string directory = testing::TempDir() + "/spent-budget";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    const std::string copy = directory + "/plugin.so";
    std::filesystem::copy_file(TEST_PLUGIN_PATH, copy);
    void* plugin = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    rdcrash_async_elf image{};
    // Its first loadable segment starts at address 0: the bias is where its header lies.
    ASSERT_EQ(rdcrash_nasync_elf_init(&image, rdcrash_async_task_self(), copy.c_str(), loadedElf(copy).bias),
              RDCRASH_ERR_NONE);
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(opens, copy.c_str(), IN_OPEN), 0);
    char events[4096];

    for (const bool spent : {true, false}) {
        SCOPED_TRACE(spent ? "budget spent" : "budget left");
        rdcrash_async_elf_file_budget budget{};
        rdcrash_async_elf_file_budget_init(&budget, 1 << 20, spent ? 0 : 10'000'000'000);
        rdcrash_async_elf_file file{};
        const rdcrash_error_t found = rdcrash_async_elf_file_open_symbols(&file, &image, &budget);
        EXPECT_EQ(found, spent ? RDCRASH_ERR_NOT_FOUND : RDCRASH_ERR_NONE);
        if (found == RDCRASH_ERR_NONE) {
            rdcrash_async_elf_file_close(&file);
        }
        EXPECT_EQ(read(opens, events, sizeof events) > 0, !spent);
    }
    close(opens);
    rdcrash_nasync_elf_free(&image);
    dlclose(plugin);
    std::filesystem::remove_all(directory);
}

} // namespace

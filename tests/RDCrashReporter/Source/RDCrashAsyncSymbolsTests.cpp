#include "RDCrashReporter/Source/Async/RDCrashAsyncSymbols.h"

#include "Support/MachOFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gnu/libc-version.h>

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

} // namespace

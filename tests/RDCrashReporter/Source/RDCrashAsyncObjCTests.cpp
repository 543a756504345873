#include "RDCrashReporter/Source/Async/RDCrashAsyncObjC.h"

#include "Support/CrashTestSupport.h"
#include "Support/MachOFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string text(rdcrash_async_macho_string* string) {
    const char* pointer = nullptr;
    if (rdcrash_async_macho_string_get_pointer(string, &pointer) != RDCRASH_ERR_NONE) {
        return "<unreadable>";
    }
    return pointer;
}

// Methods in the bracketed form, with their code addresses.
using Methods = std::map<std::string, std::uint64_t>;

void collectMethod(bool isClassMethod, rdcrash_async_macho_string* className, rdcrash_async_macho_string* methodName,
                   std::uint64_t imp, void* context) {
    auto* methods = static_cast<Methods*>(context);
    const std::string name = std::string(isClassMethod ? "+" : "-") + "[" + text(className) + " " + text(methodName) + "]";
    EXPECT_EQ(methods->count(name), 0U) << name;
    (*methods)[name] = imp;
}

// The methods the unstripped fixture's symbol table names, with category names dropped (the metadata reader names
// a category's methods after its class), leaving out the category whose class is in no image.
Methods methodsFromSymbols(const std::string& fixture) {
    Methods methods;
    const std::regex category(R"(\(\w+\))");
    for (const NmSymbol& symbol : nmSymbols(machOFixturePath(fixture))) {
        if ((symbol.name[0] == '-' || symbol.name[0] == '+') && symbol.name.find("Elsewhere") == std::string::npos) {
            methods[std::regex_replace(symbol.name, category, "")] = symbol.value;
        }
    }
    return methods;
}

class ObjCMetadata : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        m_loaded = std::make_unique<LoadedMachO>(std::string(GetParam()) + "-stripped", LoadedMachO::Placement::OwnAddress);
        ASSERT_TRUE(m_loaded->loaded());
        ASSERT_EQ(rdcrash_nasync_macho_init(&m_image, rdcrash_async_task_self(), GetParam(), m_loaded->header()),
                  RDCRASH_ERR_NONE);
        rdcrash_async_objc_cache_init(&m_cache);
    }
    void TearDown() override {
        rdcrash_async_objc_cache_free(&m_cache);
        rdcrash_nasync_macho_free(&m_image);
    }

    std::unique_ptr<LoadedMachO> m_loaded;
    rdcrash_async_macho m_image{};
    rdcrash_async_objc_cache m_cache{};
};

TEST_P(ObjCMetadata, EveryMethodOfClassesMetaclassesAndCategoriesIsFound) {
    Methods found;
    ASSERT_EQ(rdcrash_async_objc_parse(&m_image, &m_cache, collectMethod, &found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found, methodsFromSymbols(GetParam()));
    EXPECT_EQ(found.size(), 6U);
    EXPECT_TRUE(m_cache.got_objc2_info);

    // A second parse through the same cache reads from its mapped sections and class cache, and agrees.
    Methods again;
    ASSERT_EQ(rdcrash_async_objc_parse(&m_image, &m_cache, collectMethod, &again), RDCRASH_ERR_NONE);
    EXPECT_EQ(again, found);
    EXPECT_NE(m_cache.class_cache_size, 0U);
}

TEST_P(ObjCMetadata, LookupNamesTheMethodStartingClosestBelow) {
    const Methods methods = methodsFromSymbols(GetParam());
    for (const auto& [name, imp] : methods) {
        for (const std::uint64_t offset : {0, 2}) {
            Methods found;
            ASSERT_EQ(rdcrash_async_objc_find_method(&m_image, &m_cache, imp + offset, collectMethod, &found),
                      RDCRASH_ERR_NONE);
            EXPECT_EQ(found, (Methods{{name, imp}}));
        }
    }
    std::uint64_t lowest = UINT64_MAX;
    for (const auto& method : methods) {
        lowest = std::min(lowest, method.second);
    }
    Methods none;
    EXPECT_EQ(rdcrash_async_objc_find_method(&m_image, &m_cache, lowest - 1, collectMethod, &none),
              RDCRASH_ERR_NOT_FOUND);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(rdcrash_async_objc_find_method(&m_image, nullptr, lowest, collectMethod, &none), RDCRASH_ERR_ACCESS);
}

TEST_P(ObjCMetadata, RealisedClassIsFollowedThroughItsExtensionRecord) {
    std::uint64_t childClass = 0;
    for (const NmSymbol& symbol : nmSymbols(machOFixturePath(GetParam()))) {
        if (symbol.name == "_OBJC_CLASS_$_RDFixtureChild") {
            childClass = symbol.value;
        }
    }
    ASSERT_NE(childClass, 0U);
    // What the runtime leaves after realising the class: read-write data flagged realised, pointing (bit 0 set) at an
    // extension record whose first field is the read-only data. Both go into the padding after the load commands,
    // where 32-bit images can point too.
    const std::size_t pointer = m_image.m64 ? 8 : 4;
    const std::uint64_t dataField = childClass + 4 * pointer;
    std::uint64_t readOnly = 0;
    std::memcpy(&readOnly, reinterpret_cast<const void*>(dataField), pointer);
    const std::uint64_t readWrite = m_loaded->header() + 0x800;
    const std::uint64_t extension = readWrite + 0x40;
    const std::uint32_t realised = 0x80000000U;
    const std::uint64_t tagged = extension | 1;
    std::memcpy(reinterpret_cast<void*>(readWrite), &realised, sizeof realised);
    std::memcpy(reinterpret_cast<void*>(readWrite + 8), &tagged, pointer);
    std::memcpy(reinterpret_cast<void*>(extension), &readOnly, pointer);
    std::memcpy(reinterpret_cast<void*>(dataField), &readWrite, pointer);

    Methods found;
    ASSERT_EQ(rdcrash_async_objc_parse(&m_image, &m_cache, collectMethod, &found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found, methodsFromSymbols(GetParam()));
}

TEST_P(ObjCMetadata, CategoryOutsideItsSectionEndsTheParse) {
    rdcrash_async_mobject categories{};
    ASSERT_EQ(rdcrash_async_macho_map_section(&m_image, "__DATA_CONST", "__objc_catlist", &categories),
              RDCRASH_ERR_NONE);
    const std::uint64_t entry = rdcrash_async_mobject_base_address(&categories);
    rdcrash_async_mobject_free(&categories);
    const std::uint64_t outside = m_loaded->header();
    std::memcpy(reinterpret_cast<void*>(entry), &outside, m_image.m64 ? 8 : 4);
    Methods found;
    EXPECT_EQ(rdcrash_async_objc_parse(&m_image, &m_cache, collectMethod, &found), RDCRASH_ERR_INVALID_DATA);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ObjCMetadata, ::testing::Values("metadata-arm64", "metadata-x86_64", "metadata-arm64_32"));

// The absolute method lists of the x86_64 fixture, as llvm-objdump lists them, are what the reader reports.
TEST(ObjCMetadataListing, AgreesWithObjdump) {
    const ProcessOutput output = runProgram(
        {"llvm-objdump-14", "--macho", "--objc-meta-data", machOFixturePath("metadata-x86_64").string()}, "");
    ASSERT_EQ(output.exitCode, 0) << output.standardError;
    const std::regex category(R"(\(\w+\))");
    Methods listed;
    const Methods symbols = methodsFromSymbols("metadata-x86_64");
    std::istringstream lines(output.standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t imp = line.find("imp ");
        if (imp == std::string::npos || line.find("Elsewhere") != std::string::npos) {
            continue;
        }
        const std::string name = std::regex_replace(line.substr(imp + 4), category, "");
        listed[name] = symbols.at(name);
    }

    LoadedMachO loaded("metadata-x86_64-stripped", LoadedMachO::Placement::OwnAddress);
    ASSERT_TRUE(loaded.loaded());
    rdcrash_async_macho image{};
    ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "metadata", loaded.header()),
              RDCRASH_ERR_NONE);
    rdcrash_async_objc_cache cache;
    rdcrash_async_objc_cache_init(&cache);
    Methods found;
    ASSERT_EQ(rdcrash_async_objc_parse(&image, &cache, collectMethod, &found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found, listed);
    rdcrash_async_objc_cache_free(&cache);
    rdcrash_nasync_macho_free(&image);
}

TEST(ObjCMetadataListing, ImageWithoutMetadataHasNoMethods) {
    LoadedMachO loaded("symbols-arm64", LoadedMachO::Placement::Anywhere);
    ASSERT_TRUE(loaded.loaded());
    rdcrash_async_macho image{};
    ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), "symbols", loaded.header()),
              RDCRASH_ERR_NONE);
    rdcrash_async_objc_cache cache;
    rdcrash_async_objc_cache_init(&cache);
    Methods found;
    EXPECT_EQ(rdcrash_async_objc_find_method(&image, &cache, loaded.header() + 0x300, collectMethod, &found),
              RDCRASH_ERR_NOT_FOUND);
    EXPECT_TRUE(found.empty());
    rdcrash_async_objc_cache_free(&cache);
    rdcrash_nasync_macho_free(&image);
}

void ignoreMethod(bool, rdcrash_async_macho_string* className, rdcrash_async_macho_string* methodName, std::uint64_t,
                  void*) {
    std::uint64_t length = 0;
    (void)rdcrash_async_macho_string_get_length(className, &length);
    (void)rdcrash_async_macho_string_get_length(methodName, &length);
}

// Seeded damage to the metadata sections: the reader refuses or reports garbage, and never faults.
TEST(ObjCMetadataListing, DamagedMetadataNeverFaults) {
    std::mt19937 random(123);
    for (const char* fixture : {"metadata-arm64-stripped", "metadata-x86_64-stripped", "metadata-arm64_32-stripped"}) {
        LoadedMachO loaded(fixture, LoadedMachO::Placement::OwnAddress);
        ASSERT_TRUE(loaded.loaded());
        rdcrash_async_macho image{};
        ASSERT_EQ(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), fixture, loaded.header()),
                  RDCRASH_ERR_NONE);
        rdcrash_async_macho_mapped_segment_t data{};
        ASSERT_EQ(rdcrash_async_macho_map_segment(&image, "__DATA", &data), RDCRASH_ERR_NONE);
        const std::size_t dataStart = data.mobj.task_address - loaded.header();
        rdcrash_async_macho_mapped_segment_free(&data);
        // Damage lands in __TEXT's method lists and names, __DATA_CONST's lists and __DATA's records alike.
        const std::size_t damageStart = 0x600;
        const std::size_t damageEnd = dataStart + 0x300;
        for (int round = 0; round < 200; round++) {
            loaded.restore();
            const int changes = 1 + static_cast<int>(random() % 6);
            for (int change = 0; change < changes; change++) {
                loaded.bytes()[damageStart + random() % (damageEnd - damageStart)] = static_cast<std::uint8_t>(random());
            }
            rdcrash_async_objc_cache cache;
            rdcrash_async_objc_cache_init(&cache);
            (void)rdcrash_async_objc_parse(&image, &cache, ignoreMethod, nullptr);
            rdcrash_async_objc_cache_free(&cache);
        }
        rdcrash_nasync_macho_free(&image);
    }
}

} // namespace

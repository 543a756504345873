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

#include <sys/mman.h>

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
    const std::string name =
        std::string(isClassMethod ? "+" : "-") + "[" + text(className) + " " + text(methodName) + "]";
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

// A Mach-O image read in this task with a fresh metadata cache, both released at the end of the scope.
class MetadataImage {
public:
    MetadataImage(const char* name, std::uint64_t header)
        : m_status(rdcrash_nasync_macho_init(&image, rdcrash_async_task_self(), name, header)) {
        rdcrash_async_objc_cache_init(&cache);
    }
    ~MetadataImage() {
        rdcrash_async_objc_cache_free(&cache);
        if (m_status == RDCRASH_ERR_NONE) {
            rdcrash_nasync_macho_free(&image);
        }
    }
    MetadataImage(const MetadataImage&) = delete;
    MetadataImage& operator=(const MetadataImage&) = delete;

    // How reading the image's headers went.
    rdcrash_error_t status() const { return m_status; }
    // Every method the metadata names, through the cache.
    rdcrash_error_t parse(Methods* found) { return rdcrash_async_objc_parse(&image, &cache, collectMethod, found); }
    // The method closest below `address`, through the cache.
    rdcrash_error_t findMethod(std::uint64_t address, Methods* found) {
        return rdcrash_async_objc_find_method(&image, &cache, address, collectMethod, found);
    }

    rdcrash_async_macho image{};
    rdcrash_async_objc_cache cache{};

private:
    rdcrash_error_t m_status;
};

class ObjCMetadata : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        m_loaded =
            std::make_unique<LoadedMachO>(std::string(GetParam()) + "-stripped", LoadedMachO::Placement::OwnAddress);
        ASSERT_TRUE(m_loaded->loaded());
        m_metadata = std::make_unique<MetadataImage>(GetParam(), m_loaded->header());
        ASSERT_EQ(m_metadata->status(), RDCRASH_ERR_NONE);
    }

    std::unique_ptr<LoadedMachO> m_loaded;
    std::unique_ptr<MetadataImage> m_metadata;
};

TEST_P(ObjCMetadata, EveryMethodOfClassesMetaclassesAndCategoriesIsFound) {
    Methods found;
    ASSERT_EQ(m_metadata->parse(&found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found, methodsFromSymbols(GetParam()));
    EXPECT_EQ(found.size(), 6U);
    EXPECT_TRUE(m_metadata->cache.got_objc2_info);

    // A second parse through the same cache reads from its mapped sections and class cache, and agrees.
    Methods again;
    ASSERT_EQ(m_metadata->parse(&again), RDCRASH_ERR_NONE);
    EXPECT_EQ(again, found);
    EXPECT_NE(m_metadata->cache.class_cache_size, 0U);
}

TEST_P(ObjCMetadata, LookupNamesTheMethodStartingClosestBelow) {
    const Methods methods = methodsFromSymbols(GetParam());
    for (const auto& [name, imp] : methods) {
        for (const std::uint64_t offset : {0, 2}) {
            Methods found;
            ASSERT_EQ(m_metadata->findMethod(imp + offset, &found), RDCRASH_ERR_NONE);
            EXPECT_EQ(found, (Methods{{name, imp}}));
        }
    }
    std::uint64_t lowest = UINT64_MAX;
    for (const auto& method : methods) {
        lowest = std::min(lowest, method.second);
    }
    Methods none;
    EXPECT_EQ(m_metadata->findMethod(lowest - 1, &none), RDCRASH_ERR_NOT_FOUND);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(rdcrash_async_objc_find_method(&m_metadata->image, nullptr, lowest, collectMethod, &none),
              RDCRASH_ERR_ACCESS);
}

TEST_P(ObjCMetadata, RealisedClassIsFollowedThroughItsExtensionRecord) {
    const std::uint64_t childClass = fixtureSymbolValue(GetParam(), "_OBJC_CLASS_$_RDFixtureChild");
    ASSERT_NE(childClass, 0U);
    // What the runtime leaves after realising the class: read-write data flagged realised, pointing (bit 0 set) at an
    // extension record whose first field is the read-only data. Both go into the padding after the load commands,
    // where 32-bit images can point too.
    const std::size_t pointer = m_metadata->image.m64 ? 8 : 4;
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
    ASSERT_EQ(m_metadata->parse(&found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found, methodsFromSymbols(GetParam()));
}

TEST_P(ObjCMetadata, CategoryOutsideItsSectionEndsTheParse) {
    rdcrash_async_mobject categories{};
    ASSERT_EQ(rdcrash_async_macho_map_section(&m_metadata->image, "__DATA_CONST", "__objc_catlist", &categories),
              RDCRASH_ERR_NONE);
    const std::uint64_t entry = rdcrash_async_mobject_base_address(&categories);
    rdcrash_async_mobject_free(&categories);
    const std::uint64_t outside = m_loaded->header();
    std::memcpy(reinterpret_cast<void*>(entry), &outside, m_metadata->image.m64 ? 8 : 4);
    Methods found;
    EXPECT_EQ(m_metadata->parse(&found), RDCRASH_ERR_INVALID_DATA);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ObjCMetadata,
                         ::testing::Values("metadata-arm64", "metadata-x86_64", "metadata-arm64_32"));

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
    MetadataImage metadata("metadata", loaded.header());
    ASSERT_EQ(metadata.status(), RDCRASH_ERR_NONE);
    Methods found;
    ASSERT_EQ(metadata.parse(&found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found, listed);
}

TEST(ObjCMetadataListing, AmongMethodsSharingCodeTheFirstMetInTheWalkIsReported) {
    LoadedMachO loaded("metadata-x86_64-stripped", LoadedMachO::Placement::OwnAddress);
    ASSERT_TRUE(loaded.loaded());
    const std::uint64_t answer = fixtureSymbolValue("metadata-x86_64", "-[RDFixtureRoot answer]");
    // The subclass's only method and the category's first method now share the root class's code; the class list
    // is walked before the category list, and a class before its subclass here.
    for (const char* list :
         {"__OBJC_$_INSTANCE_METHODS_RDFixtureChild", "__OBJC_$_CATEGORY_INSTANCE_METHODS_RDFixtureRoot_$_Extras"}) {
        const std::uint64_t firstEntry = fixtureSymbolValue("metadata-x86_64", list) + 8;
        std::memcpy(reinterpret_cast<void*>(firstEntry + 16), &answer, sizeof answer);
    }
    MetadataImage metadata("metadata", loaded.header());
    ASSERT_EQ(metadata.status(), RDCRASH_ERR_NONE);
    Methods found;
    ASSERT_EQ(metadata.findMethod(answer + 1, &found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found, (Methods{{"-[RDFixtureRoot answer]", answer}}));
}

TEST(ObjCMetadataListing, ImageWithoutMetadataHasNoMethods) {
    LoadedMachO loaded("symbols-arm64", LoadedMachO::Placement::Anywhere);
    ASSERT_TRUE(loaded.loaded());
    MetadataImage metadata("symbols", loaded.header());
    ASSERT_EQ(metadata.status(), RDCRASH_ERR_NONE);
    Methods found;
    EXPECT_EQ(metadata.findMethod(loaded.header() + 0x300, &found), RDCRASH_ERR_NOT_FOUND);
    EXPECT_TRUE(found.empty());
}

// A 32-bit image in the legacy form: __TEXT, then __OBJC whose module information lists one class with a single
// method list and a metaclass with an array of method lists. Placed below 4 GiB so 32-bit pointers reach it.
class LegacyImage {
public:
    LegacyImage() {
        void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        m_bytes = static_cast<std::uint8_t*>(memory);
        put(0, 0xFEEDFACE);
        put(4, 7);
        put(16, 2);
        put(20, 56 + 56 + 68);
        segment(28, "__TEXT", 0, 0);
        segment(28 + 56, "__OBJC", 0x1000, 1);
        std::memcpy(m_bytes + 28 + 112, "__module_info", 13);
        std::memcpy(m_bytes + 28 + 112 + 16, "__OBJC", 6);
        put(28 + 112 + 32, address(0x1000));
        put(28 + 112 + 36, 16);

        put(0x100C, address(0x1100));                      // module: its symbol table
        put(0x1108, 1);                                    // symbol table: one class, no categories
        put(0x110C, address(0x1200));
        put(0x1200, address(0x1300));                      // class: isa, name, info, one method list
        put(0x1208, address(0x1800));
        put(0x1210, 0x4000);
        put(0x121C, address(0x1400));
        put(0x1308, address(0x1800));                      // metaclass: name, list array
        put(0x131C, address(0x1500));
        put(0x1500, address(0x1600));
        put(0x1504, 0xFFFFFFFF);
        method(0x1400, 2, 0, "alpha", 0x100);
        method(0x1400, 2, 1, "beta", 0x200);
        method(0x1600, 1, 0, "create", 0x300);
        std::memcpy(m_bytes + 0x1800, "Legacy", 7);
    }
    ~LegacyImage() {
        if (m_bytes != nullptr) {
            munmap(m_bytes, kSize);
        }
    }

    bool loaded() const { return m_bytes != nullptr; }
    std::uint32_t address(std::uint32_t offset) const {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(m_bytes)) + offset;
    }

private:
    static constexpr std::size_t kSize = 0x2000;

    void put(std::size_t at, std::uint32_t value) { std::memcpy(m_bytes + at, &value, sizeof value); }
    void segment(std::size_t at, const char* name, std::uint32_t offset, std::uint32_t sections) {
        put(at, 0x1);
        put(at + 4, 56 + 68 * sections);
        std::memcpy(m_bytes + at + 8, name, std::strlen(name));
        put(at + 24, address(offset));
        put(at + 28, 0x1000);
        put(at + 48, sections);
    }
    void method(std::size_t list, std::uint32_t count, std::uint32_t index, const char* name, std::uint32_t code) {
        put(list + 4, count);
        const std::size_t text = 0x1900 + 0x20 * m_names++;
        std::memcpy(m_bytes + text, name, std::strlen(name) + 1);
        put(list + 8 + 12 * index, address(static_cast<std::uint32_t>(text)));
        put(list + 8 + 12 * index + 8, address(code));
    }

    std::uint8_t* m_bytes = nullptr;
    int m_names = 0;
};

TEST(ObjCMetadataListing, LegacyModulesAreReadUntilModernMetadataWasSeen) {
    LegacyImage legacy;
    ASSERT_TRUE(legacy.loaded());
    MetadataImage metadata("legacy", legacy.address(0));
    ASSERT_EQ(metadata.status(), RDCRASH_ERR_NONE);
    Methods found;
    ASSERT_EQ(metadata.parse(&found), RDCRASH_ERR_NONE);
    EXPECT_EQ(found, (Methods{{"-[Legacy alpha]", legacy.address(0x100)},
                              {"-[Legacy beta]", legacy.address(0x200)},
                              {"+[Legacy create]", legacy.address(0x300)}}));
    Methods named;
    ASSERT_EQ(metadata.findMethod(legacy.address(0x250), &named), RDCRASH_ERR_NONE);
    EXPECT_EQ(named, (Methods{{"-[Legacy beta]", legacy.address(0x200)}}));

    // Once modern metadata was parsed through the cache, legacy module information is no longer looked for.
    metadata.cache.got_objc2_info = true;
    Methods none;
    EXPECT_EQ(metadata.parse(&none), RDCRASH_ERR_NOT_FOUND);
    EXPECT_TRUE(none.empty());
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
                const std::size_t at = damageStart + random() % (damageEnd - damageStart);
                loaded.bytes()[at] = static_cast<std::uint8_t>(random());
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
